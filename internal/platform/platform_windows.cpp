// The Windows side of the platform seam: a step-for-step translation of
// platform_posix.cpp. The token is enciphered for the current user with the
// data protection API (DPAPI) and kept in a file beside config.json.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <dpapi.h>

#include <bitset>
#include <fstream>
#include <sstream>

#include "internal/platform/platform.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kTokenFile = L"token.dpapi";

// UTF-16 to UTF-8 and back through the system's converter, which puts U+FFFD
// for what does not convert: std::filesystem's own conversions throw on an
// unpaired surrogate or on bytes that are not UTF-8.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int len = static_cast<int>(w.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

std::string lastError(std::string_view op, const fs::path& path) {
  DWORD code = GetLastError();
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = text ? text : "error " + std::to_string(code);
  LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return std::string(op) + " " + narrow(path.native()) + ": " + reason;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Quotes one argument the way CommandLineToArgvW splits it again.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

std::wstring getenvWide(const std::wstring& name) {
  DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  value.resize(n);
  return value;
}

}  // namespace

std::string Getenv(const std::string& name) { return narrow(getenvWide(widen(name))); }

// From the variable's UTF-16 as it stands: a trip through a narrow string
// would garble a folder whose name is not ASCII.
fs::path ConfigDir() {
  if (std::wstring appData = getenvWide(L"AppData"); !appData.empty()) return fs::path(appData);
  return ".";
}

std::string PathText(const fs::path& path) { return narrow(path.native()); }

fs::path TempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);  // GetTempPathW
  return ec ? fs::path(".") : dir;
}

int LogicalCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

std::optional<std::string> LoadToken(const fs::path& dir) {
  auto sealed = readFile(dir / kTokenFile);
  if (!sealed) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(sealed->size()),
               reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string token(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return token;
}

Result<> StoreToken(const fs::path& dir, std::string_view token) {
  const fs::path path = dir / kTokenFile;
  if (token.empty()) {
    if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      return Fail(lastError("remove", path));
    return {};
  }
  DATA_BLOB in{static_cast<DWORD>(token.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Kestrova runner token", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Fail(lastError("protect the token for", path));
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return WriteFileAtomic(path, sealed);
}

Result<> WriteFileAtomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  DWORD written = 0;
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && FlushFileBuffers(h);
  std::string err = ok ? "" : lastError("write", path);
  CloseHandle(h);
  if (ok && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    err = lastError("write", path);
  }
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return Fail(err);
  }
  return {};
}

std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readOut = nullptr, writeOut = nullptr;
  if (!CreatePipe(&readOut, &writeOut, &inherit, 0)) return std::nullopt;
  SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring cmdline = quoteArg(widen(name));
  for (const std::string& a : args) cmdline += L" " + quoteArg(widen(a));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeOut;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // A null application name makes Windows search the path for the program.
  BOOL started = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &si, &pi);
  CloseHandle(writeOut);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readOut);
    return std::nullopt;
  }

  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readOut, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  CloseHandle(readOut);

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (code != 0) return std::nullopt;
  return output;
}

}  // namespace kestrova::platform
