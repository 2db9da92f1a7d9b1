// The browser on Windows: the URL handler of url.dll, run by the system's
// own rundll32, which gives the address to the user's default browser.
#include "internal/platform/win32.h"

#include "internal/platform/browser.h"
#include "internal/platform/process.h"

namespace kestrova::platform {

// rundll32 is taken from the system directory by its full path: found on
// the search path, a rundll32.exe in a folder early on %PATH% (or one that a
// user may write to) would run in its place with the user's rights.
Result<> OpenBrowser(const std::string& target) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(lastError("find", std::filesystem::path(L"rundll32")));
  const std::filesystem::path program =
      std::filesystem::path(std::wstring(dir, n)) / L"rundll32.exe";
  return StartDetached(narrow(program.native()), {"url.dll,FileProtocolHandler", target});
}

}  // namespace kestrova::platform
