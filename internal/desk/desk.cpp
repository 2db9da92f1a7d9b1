#include "internal/desk/desk.h"

#include <iostream>

namespace kestrova::desk {

// The window is not part of this build yet; say so rather than pretend.
int Start() {
  std::cerr << "the desktop window is not available in this build; use \"kestrova run\" "
               "(see \"kestrova help\")\n";
  return 1;
}

}  // namespace kestrova::desk
