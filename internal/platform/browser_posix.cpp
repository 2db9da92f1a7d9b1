// The browser on POSIX desktops: xdg-open, which hands the address to the
// user's default browser.
#include "internal/platform/browser.h"
#include "internal/platform/process.h"

namespace kestrova::platform {

Result<> OpenBrowser(const std::string& target) { return StartDetached("xdg-open", {target}); }

}  // namespace kestrova::platform
