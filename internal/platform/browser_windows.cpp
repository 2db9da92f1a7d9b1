// The browser on Windows: the shell opens the file (or address) with the
// program that the user chose for its kind, for a page the default browser.
#include "internal/platform/win32.h"
#include <objbase.h>
#include <shellapi.h>

#include "internal/platform/browser.h"

namespace kestrova::platform {

// The wide call, so a name outside the ANSI code page (a temporary folder
// under a user name in another script) reaches the browser whole; rundll32's
// url.dll handler takes its argument in that code page and would turn such
// characters into "?". No error box: the console line shows the address
// all the same, and a box would hold the window's start until it is shut.
Result<> OpenBrowser(const std::string& target) {
  // Some handlers are reached through COM; the shell asks for an apartment
  // of this kind. One that this thread has already is fine as it is.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = widen(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&info) != FALSE;
  const DWORD err = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (opened) return {};
  SetLastError(err);
  return Fail(lastError("open", std::filesystem::path(file)));
}

}  // namespace kestrova::platform
