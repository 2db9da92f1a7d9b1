// What differs between operating systems, behind one seam.
//
// platform_posix.cpp is built on Linux and the other POSIX systems;
// platform_windows.cpp on Windows. Nothing outside this folder includes a
// system header for these facilities.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kestrova::platform {

// The value of an environment variable; empty when it is unset.
std::string Getenv(const std::string& name);

// The user's configuration directory: %AppData% on Windows; elsewhere
// $XDG_CONFIG_HOME when set and not empty, else $HOME/.config. "." when the
// platform gives none.
std::filesystem::path ConfigDir();

// The system's directory for temporary files.
std::filesystem::path TempDir();

// The number of logical processors this process may run on (on Linux, the
// affinity mask). At least 1.
int LogicalCPUs();

// The protected token store of the settings in `dir`. On Windows the token is
// enciphered for the current user (DPAPI) in a file beside config.json; on
// other systems it is a file readable by its owner only.
//   LoadToken: nullopt when none is stored or it cannot be read.
//   StoreToken: replaces any stored token; an empty token removes it.
std::optional<std::string> LoadToken(const std::filesystem::path& dir);
[[nodiscard]] Result<> StoreToken(const std::filesystem::path& dir, std::string_view token);

// Writes `data` to `path` through a temporary file in the same directory and
// a rename, so a reader sees the old content or the new, never a part. The
// file gets owner read and write only where permissions exist.
[[nodiscard]] Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Runs `name` (found on the search path) with `args`, stdin empty and stderr
// discarded, waits for it, and returns its standard output. nullopt when it
// cannot be started or ends with a non-zero status. No time limit.
std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args);

}  // namespace kestrova::platform
