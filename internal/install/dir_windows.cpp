// The install folder and program name on Windows.
#include "internal/install/dir.h"

#include <string>

#include "internal/platform/platform.h"

namespace kestrova::install {

// %LOCALAPPDATA% as it stands, not trimmed; without it, the temporary
// directory.
std::filesystem::path Dir() {
  // Getenv gives UTF-8; a path made from a plain string would read it in
  // the ANSI code page and garble a folder whose name is not ASCII.
  const std::string local = platform::Getenv("LOCALAPPDATA");
  const std::filesystem::path base =
      local.empty() ? platform::TempDir()
                    : std::filesystem::path(std::u8string(local.begin(), local.end()));
  return base / "Kestrova";
}

std::string_view ProgramName() { return "kestrova.exe"; }

}  // namespace kestrova::install
