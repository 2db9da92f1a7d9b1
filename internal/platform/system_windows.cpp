// What Windows says about itself and about the user.
#include "internal/platform/win32.h"
#include <fcntl.h>
#include <io.h>

#include <bitset>
#include <cstdio>

#include "internal/platform/system.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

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

// Windows has no user ids to give files back to.
std::optional<std::pair<unsigned, unsigned>> UserIDs() { return std::nullopt; }

// A console, not merely a character device: _isatty says yes to NUL too.
bool IsTerminal(Stream stream) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
                        &mode) != 0;
}

void PrepareStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

int LogicalCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

std::string_view OSName() { return "windows"; }

}  // namespace kestrova::platform
