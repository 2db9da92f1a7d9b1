// The install folder and program name on POSIX systems.
#include "internal/install/dir.h"

#include "internal/platform/platform.h"

namespace kestrova::install {

// The folder that user-installed programs go to and that a login shell
// usually has on its search path. Without a home, the temporary directory
// still gives the copy a place of its own.
std::filesystem::path Dir() {
  if (std::string home = platform::Getenv("HOME"); !home.empty())
    return std::filesystem::path(home) / ".local" / "bin";
  return platform::TempDir() / "Kestrova";
}

std::string_view ProgramName() { return "kestrova"; }

}  // namespace kestrova::install
