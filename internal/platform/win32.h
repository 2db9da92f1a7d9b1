// The helpers that the Windows files of this folder share, private to it:
// text between UTF-8 and UTF-16, the system's error message, and a handle
// that closes itself.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::platform {

// UTF-16 to UTF-8 and back through the system's converter, which puts U+FFFD
// for what does not convert: std::filesystem's own conversions throw on an
// unpaired surrogate or on bytes that are not UTF-8.
inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int len = static_cast<int>(w.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

inline std::string lastError(std::string_view op, const std::filesystem::path& path) {
  DWORD code = GetLastError();
  // The wide message, made UTF-8 like every other text: the A form would
  // give it in the console's code page, which the program's output is not.
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = text != nullptr && n > 0 ? narrow(std::wstring_view(text, n)) : "";
  if (reason.empty()) reason = "error " + std::to_string(code);
  LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return std::string(op) + " " + narrow(path.native()) + ": " + reason;
}

// `path` in the extended-length form that the file calls take at any length:
// "\\?\C:\dir\file", or "\\?\UNC\server\share\file" for a share. The
// prefix turns off the system's own reading of the name, so the path is
// first made absolute and normalised the way the system would have (both
// separators, "." and "..", repeated separators); a path that already
// starts with "\\?\" or "\\.\" is left as it is, and so is one that the
// system reads as a device. Without the prefix, and without the manifest's
// opt-in that a computer may not honour, a work folder's tree past 260
// characters (a shipped node_modules) could not be made or removed.
std::wstring ExtendedPath(const std::filesystem::path& path);

// What an entry with the attributes `attrs` is to a walk that never passes
// through a link: every reparse point (a symbolic link, a junction, a mount
// point) is a link, whatever else it says, then a folder, then a file. The
// library's own walk cannot tell, and would enter a link to a folder and
// remove what lies there.
std::filesystem::file_type EntryType(DWORD attrs);

// Closes a handle on every way out.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

}  // namespace kestrova::platform
