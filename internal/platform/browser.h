// Handing an address or a file to the user's default browser.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace kestrova::platform {

// Asks the user's default browser to open `target` (a page's file or an
// address) and does not wait for it. On Windows the shell opens it
// (ShellExecuteExW, the "open" verb) with the program registered for its
// kind; elsewhere xdg-open gets `target`. The error is the failure to start
// that program.
[[nodiscard]] Result<> OpenBrowser(const std::string& target);

}  // namespace kestrova::platform
