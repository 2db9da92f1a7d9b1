// The desktop's credential store on Linux: the Secret Service on the
// session bus, one secret for each settings folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kestrova::platform {

// How long a keyring call may take in all, connecting to the bus included.
// A missing, locked or hung service then costs `login` and `run` this much
// and no more, and the token goes to (or is read from) its file.
inline constexpr std::chrono::milliseconds kKeyringWait{1500};

namespace keyring {

// What the keyring holds for one settings folder, found without unlocking
// anything: unlocking asks the user (a prompt on the desktop), and a lookup
// happens on every run and every look of the window.
struct Held {
  std::optional<std::string> secret;  // the secret of an unlocked item
  bool locked = false;                // an item is there, but locked
};

// Each fails, within kKeyringWait, when no session bus is named, no Secret
// Service answers on it, or the service refuses (for Store and Clear, a
// locked keyring whose unlocking nobody answers among them). A failure for
// want of an answer in time is of the kind Timeout.
//   Lookup: what the keyring holds for the settings in `dir`.
//   Store: replaces its secret.
//   Clear: removes it; none to remove is no failure.
Result<Held> Lookup(const std::filesystem::path& dir);
[[nodiscard]] Result<> Store(const std::filesystem::path& dir, std::string_view token);
[[nodiscard]] Result<> Clear(const std::filesystem::path& dir);

}  // namespace keyring
}  // namespace kestrova::platform
