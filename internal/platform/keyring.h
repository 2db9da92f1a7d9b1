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

// Each fails, within kKeyringWait, when no session bus is named, no Secret
// Service answers on it, or the service refuses (a locked keyring whose
// unlocking nobody answers among them).
//   Lookup: the secret of the settings in `dir`; nullopt when it has none.
//   Store: replaces it.
//   Clear: removes it; none to remove is no failure.
Result<std::optional<std::string>> Lookup(const std::filesystem::path& dir);
[[nodiscard]] Result<> Store(const std::filesystem::path& dir, std::string_view token);
[[nodiscard]] Result<> Clear(const std::filesystem::path& dir);

}  // namespace keyring
}  // namespace kestrova::platform
