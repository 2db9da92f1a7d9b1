// The protected store of the runner token beside the settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kestrova::platform {

// Where StoreToken kept a token.
enum class TokenStore {
  None,           // the token was empty, so none is kept
  Keyring,        // the desktop's credential store (Linux, when one answers)
  SealedFile,     // a file enciphered for the current user (Windows)
  OwnerOnlyFile,  // a file readable by its owner only: no keyring answered
};

struct TokenPlace {
  TokenStore store = TokenStore::None;
  std::filesystem::path file;  // the file, for the two file stores
};

// What LoadToken found.
struct FoundToken {
  enum class State {
    None,        // no token is stored, or it cannot be read
    Read,        // `token` holds it
    Locked,      // the keyring holds one but is locked; it stays locked
    Unanswered,  // the keyring did not answer in time; `why` says so
  };
  State state = State::None;
  std::string token;
  std::string why;
};

// The protected token store of the settings in `dir`. On Windows the token is
// enciphered for the current user (DPAPI) in a file beside config.json. On
// Linux it goes to the desktop's keyring (a Secret Service on the session
// bus), kept apart for each settings folder; where no keyring answers within
// a moment, to a file beside config.json readable by its owner only.
//   LoadToken: a token in the file wins over one in the keyring, since the
//     file is written only when the keyring could not be reached. A locked
//     keyring is never unlocked for it: that would ask the user on every
//     run.
//   StoreToken: replaces any stored token, in either store; an empty token
//     removes it. Neither call waits on the keyring for more than
//     kKeyringWait (Linux).
FoundToken LoadToken(const std::filesystem::path& dir);
[[nodiscard]] Result<TokenPlace> StoreToken(const std::filesystem::path& dir,
                                            std::string_view token);

}  // namespace kestrova::platform
