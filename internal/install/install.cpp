#include "internal/install/install.h"

namespace kestrova::install {

// Not part of this build yet: fail plainly, so "install" never reports a
// copy that was not made.
Result<std::filesystem::path> CopySelf() {
  return Fail("install is not available in this build");
}

}  // namespace kestrova::install
