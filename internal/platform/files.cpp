// Making directories and naming file errors: the same on every system, so
// written once with std::filesystem and built for each.
#include <vector>

#include "internal/platform/platform.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

Error FileError(std::string_view op, const fs::path& path, std::error_code ec) {
  return Error(std::string(op) + " " + PathText(path) + ": " + ec.message(),
               ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound : ErrorKind::Plain);
}

Result<> MakeDirs(const fs::path& dir, DirMode mode) {
  // The missing parents are noted first, since only they get the mode.
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec) || ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return Fail(FileError("mkdir", dir, ec));
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms(0755), ec);
    if (ec && mode == DirMode::Required) return Fail(FileError("chmod", p, ec));
  }
  return {};
}

}  // namespace kestrova::platform
