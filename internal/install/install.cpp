// Copying the running program into the install folder.
#include "internal/install/install.h"

#include <system_error>

#include "internal/install/dir.h"
#include "internal/platform/platform.h"

namespace kestrova::install {
namespace fs = std::filesystem;

Result<fs::path> CopySelf(std::ostream& out) {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::error_code ec;
  const fs::path source = fs::canonical(*exe, ec);
  if (ec) return Fail(platform::FileError("resolve", *exe, ec));

  const fs::path dir = Dir();
  if (auto made = platform::MakeDirs(dir); !made) return Fail(made.error());
  const fs::path dest = dir / ProgramName();

  // Run from the installed file itself: there is nothing to do. An error
  // (nothing installed yet, most often) only means there is a copy to make.
  if (auto same = platform::SameFile(source, dest); same && *same) return dest;

  // Through a temporary file and a rename rather than writing over the old
  // file: on Linux a running program's file cannot be opened for writing,
  // and a copy cut short would leave a broken program under its name.
  if (auto copied = platform::CopyFileAtomic(source, dest, 0755); !copied)
    return Fail(copied.error());

  out << "Installed " << platform::PathText(dest) << "\n"
      << "Then: kestrova login --api https://YOUR-HOST/certify --token YOUR_TOKEN\n"
      << "Runs that cannot reach the API are refused. Nothing is certified offline.\n";
  return dest;
}

}  // namespace kestrova::install
