// The runner token on POSIX: a file beside the settings, readable by its
// owner only.
#include <unistd.h>

#include <cerrno>

#include "internal/platform/common.h"
#include "internal/platform/files.h"
#include "internal/platform/token.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "token";

}  // namespace

std::optional<std::string> LoadToken(const fs::path& dir) {
  return ReadSmallFile(dir / kTokenFile, kSmallFileLimit);
}

Result<> StoreToken(const fs::path& dir, std::string_view token) {
  const fs::path path = dir / kTokenFile;
  if (token.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(osError("remove", path, errno));
    return {};
  }
  return WriteFileAtomic(path, token);
}

}  // namespace kestrova::platform
