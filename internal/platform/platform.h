// What differs between operating systems, behind one seam.
//
// platform_posix.cpp is built on Linux and the other POSIX systems;
// platform_windows.cpp on Windows. Nothing outside this folder includes a
// system header for these facilities.
#pragma once

#include <chrono>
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

// `path` as UTF-8 text, for messages. Never fails: on Windows what does not
// convert (an unpaired surrogate) becomes U+FFFD, where path::string() would
// throw.
std::string PathText(const std::filesystem::path& path);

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

// How to run an outside command.
struct RunOptions {
  // Zero: no limit. At the limit the command and every process it started are
  // killed (a process group on POSIX, a job object on Windows).
  std::chrono::milliseconds limit{0};
  // false: standard error is discarded and only standard output is collected.
  bool withStderr = true;
};

// What an outside command left behind.
struct Ran {
  // Standard output and standard error together, in the order written (only
  // standard output without withStderr). Bounded: past a few MiB only the
  // last part is kept.
  std::string output;
  // Success when the command started and exited with status 0; otherwise why
  // not: it could not be started (not on the search path), its exit status,
  // or the kill at the limit (ErrorKind::Timeout).
  Result<> status;
};

// Runs `program` (looked up on the search path) with `args`, never through a
// shell, with standard input empty, the program's environment and working
// directory, and none of our descriptors inherited.
Ran Run(const std::string& program, const std::vector<std::string>& args,
        const RunOptions& options = {});

// Whether `program` is found on the search path.
bool OnSearchPath(const std::string& program);

// Run without a limit, standard error discarded: standard output, or nullopt
// when the command cannot be started or ends with a non-zero status.
std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args);

}  // namespace kestrova::platform
