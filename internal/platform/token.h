// The protected store of the runner token beside the settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kestrova::platform {

// The protected token store of the settings in `dir`. On Windows the token is
// enciphered for the current user (DPAPI) in a file beside config.json; on
// other systems it is a file readable by its owner only.
//   LoadToken: nullopt when none is stored or it cannot be read.
//   StoreToken: replaces any stored token; an empty token removes it.
std::optional<std::string> LoadToken(const std::filesystem::path& dir);
[[nodiscard]] Result<> StoreToken(const std::filesystem::path& dir, std::string_view token);

}  // namespace kestrova::platform
