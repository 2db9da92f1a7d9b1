#include "internal/install/install.h"

#include <system_error>
#include <vector>

#include "internal/install/dir.h"
#include "internal/platform/platform.h"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;

Error fsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Error(std::string(op) + " " + platform::PathText(path) + ": " + ec.message());
}

// Makes `dir` and every missing parent with the mode 0755, whatever the
// umask; an existing directory is fine.
Result<> makeDirs(const fs::path& dir) {
  // The missing parents are noted first, since only they get the mode. A
  // path that cannot be looked at ends the walk; making it then says why.
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec) || ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return Fail(fsError("mkdir", dir, ec));
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms(0755), ec);
    if (ec) return Fail(fsError("chmod", p, ec));
  }
  return {};
}

}  // namespace

Result<fs::path> CopySelf(std::ostream& out) {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::error_code ec;
  const fs::path source = fs::canonical(*exe, ec);
  if (ec) return Fail(fsError("resolve", *exe, ec));

  const fs::path dir = Dir();
  if (auto made = makeDirs(dir); !made) return Fail(made.error());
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
