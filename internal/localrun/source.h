// Inside localrun: getting a zip or a git address onto this computer, reading
// it for findings, and starting it in a throwaway local container. The
// source stage (source_stage.cpp) is the one caller; tests call the parts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/stop.h"
#include "internal/localrun/finding.h"
#include "internal/localrun/run.h"
#include "internal/platform/platform.h"

namespace kestrova::localrun {

// A clean-up action: no arguments, no result, failures ignored.
using Action = std::function<void()>;

// ---- Preparation (prepare.cpp)

// The source directory and the action that removes the work directory it
// lies in. On failure the work directory is already gone.
struct Prepared {
  // For a zip the work directory, or the one folder that holds all of the
  // zip; for git the work directory's "repo".
  std::filesystem::path dir;
  Action clean;               // removes the work directory and all in it
};

// Unpacks the zip (when zipPath is not empty; it wins) or clones gitURL into a
// new "kestrova-src-*" directory in the temporary directory. The clone ends
// at once when `stop` is requested, and the unpacking before its next entry.
Result<Prepared> prepareSource(const std::string& zipPath, const std::string& gitURL,
                               const Log& log, const StopRequest* stop = nullptr);

// True when raw, trimmed and lower-cased, begins with "https://" or "git@".
bool allowedGit(std::string_view raw);

// Unpacks every entry of the zip `src` into the existing directory `dest`.
// Files get 0644 and the execute bits that a Unix zip records for them. A
// stop requested meanwhile ends it before the next entry, with "stopped".
Result<> unzip(const std::filesystem::path& src, const std::filesystem::path& dest,
               const StopRequest* stop = nullptr);

// The target of zip entry `name` under `root` (a clean absolute path), or
// "the zip contains a path outside itself".
Result<std::filesystem::path> safeJoin(const std::filesystem::path& root, std::string_view name);

// ---- Outside commands (run_timeout.cpp), for git and for docker

// Runs an outside command with a time limit (zero: none); it is killed at
// once when `stop` is requested. `options` carry the rest of how it runs,
// their own limit and stop replaced by these.
platform::Ran runTimeout(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, const StopRequest* stop = nullptr,
                         platform::RunOptions options = {});

// ---- Scanner (scan.cpp)

// The findings of the project under root, in report order. Never fails.
// A stop requested meanwhile ends the walk before the next file and gives
// no findings at all.
std::vector<Finding> scanSource(const std::filesystem::path& root,
                                const StopRequest* stop = nullptr);

// True for the directories that the scan never enters.
bool skipDir(std::string_view name);

// ---- Container (container.cpp)

// The app's address ("http://127.0.0.1:PORT/") and the action that removes
// the container. On failure the container is already gone.
struct Container {
  std::string address;
  Action stop;
};

// Starts the project in `dir` in a local container with the boot script.
// A docker command under way ends at once when `stop` is requested; the
// container is removed all the same, and `stop` never cuts that removal.
Result<Container> startContainer(const std::filesystem::path& dir, const Log& log,
                                 const StopRequest* stop = nullptr);

// The host port in the first line of `docker port` output; empty if none.
std::string hostPort(std::string_view raw);

// A one-line excerpt of a command's output for a message.
std::string tail(std::string_view raw);

}  // namespace kestrova::localrun
