// The desktop page, built into the program from page.html byte for byte.
#pragma once

#include <string_view>

namespace kestrova::desk {

std::string_view Page();

}  // namespace kestrova::desk
