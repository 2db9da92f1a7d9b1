// Handing an address or a file to the user's default browser.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace kestrova::platform {

// Asks the user's default browser to open `target` and does not wait for it.
// On Windows the system's own rundll32 (from the system directory, never
// found on the search path) gets "url.dll,FileProtocolHandler" and
// `target`; elsewhere xdg-open gets `target`. The error is the failure to
// start that program.
[[nodiscard]] Result<> OpenBrowser(const std::string& target);

}  // namespace kestrova::platform
