// The runner token on POSIX: the desktop's keyring where one answers, else a
// file beside the settings, readable by its owner only.
#include <unistd.h>

#include <cerrno>

#include "internal/platform/common.h"
#include "internal/platform/files.h"
#include "internal/platform/keyring.h"
#include "internal/platform/token.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "token";

Result<> removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(osError("remove", path, errno));
  return {};
}

}  // namespace

FoundToken LoadToken(const fs::path& dir) {
  using State = FoundToken::State;
  // The file first: it is written only when the keyring could not be
  // reached, so it is newer than whatever the keyring may still hold, and a
  // settings folder without a desktop asks no bus.
  if (auto token = ReadSmallFile(dir / kTokenFile, kSmallFileLimit))
    return {.state = State::Read, .token = std::move(*token)};
  auto held = keyring::Lookup(dir);
  if (!held) {
    // No bus or no service is no token; only a silent one may hide one.
    if (held.error().Is(ErrorKind::Timeout))
      return {.state = State::Unanswered, .why = held.error().Text()};
    return {};
  }
  if (held->secret) return {.state = State::Read, .token = std::move(*held->secret)};
  if (held->locked) return {.state = State::Locked};
  return {};
}

Result<TokenPlace> StoreToken(const fs::path& dir, std::string_view token) {
  const fs::path path = dir / kTokenFile;
  if (token.empty()) {
    // A keyring that does not answer keeps what it has; nothing can be done
    // about that until it answers again.
    (void)keyring::Clear(dir);
    if (auto removed = removeFile(path); !removed) return Fail(removed.error());
    return TokenPlace{};
  }
  if (keyring::Store(dir, token)) {
    // An older file would win over the keyring when the token is read.
    if (auto removed = removeFile(path); !removed) return Fail(removed.error());
    return TokenPlace{.store = TokenStore::Keyring};
  }
  if (auto written = WriteFileAtomic(path, token); !written) return Fail(written.error());
  return TokenPlace{.store = TokenStore::OwnerOnlyFile, .file = path};
}

}  // namespace kestrova::platform
