// The certification run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/stop.h"

namespace kestrova::localrun {

// The run request.
struct Request {
  std::string API;      // required; trailing "/" removed before use
  std::string Token;    // required
  std::string App;      // required
  std::string Tier;     // exactly "full" stays "full"; anything else is "sample"
  std::string Target;   // an app that is already running
  std::string ZipPath;  // a zip of the app's source on this computer
  std::string GitURL;   // a git address of the app's source
  std::string About;    // what the app does
};

// One progress line, without a line feed.
using Log = std::function<void(std::string_view line)>;

// The largest zip that is unpacked, and the refusal of a larger one (the
// desktop window refuses an upload over the same limit with the same words,
// as a sentence).
inline constexpr std::uintmax_t kMaxZipBytes = 209'715'200;
inline constexpr std::string_view kZipTooLarge = "the zip has to be under 200 MB";

// The lines that announce the steps waiting on git or Docker, which can run
// for minutes, and what a progress display says while each one runs.
inline constexpr std::string_view kCloneStep =
    "Cloning the repository on this computer. The files are not uploaded.";
inline constexpr std::string_view kContainerStep =
    "Starting a local container. Nothing from the project is sent to Kestrova.";
inline constexpr std::string_view kInstallStep =
    "Installing what the app needs inside the container.";

// The label of the long step that the progress line `line` announces
// ("Installing what the app needs"); empty for a line whose step is quick.
std::string_view LongStep(std::string_view line);

// What a progress display says while the run removes what it made. No line
// announces it: the last line already says that it is done, and a stop
// ends with a line that says it.
inline constexpr std::string_view kCleanupStep = "Removing the container and the local copy";

// Told the label of a long step that no progress line announces when it
// begins (kCleanupStep), and the empty text when it is over. It may be
// called from the task that requests the stop, so it takes its own lock.
using Busy = std::function<void(std::string_view label)>;

// What a stopped run fails with, once its container and work directory are
// gone; its error is of the kind ErrorKind::Stopped.
inline constexpr const char* kStopped =
    "The test was stopped. The container and the local copy were removed.";

// Carries one run from the request to the published result and returns the
// verdict sentence. `log` is called from the caller's task, in order.
//
// When `stop` is requested (from another task) the outside command or the
// crowd under way ends at once, nothing more is sent to the service, and the
// run fails with kStopped after its clean-up has run. Without one, the
// process's stop request (ProcessStop) serves.
//
// `busy`, when given, is told when the clean-up begins: once the stop is
// requested, or when the run ends with something to remove; and is told
// the empty text once all is removed, before Execute returns.
Result<std::string> Execute(const Request& req, const Log& log);
Result<std::string> Execute(const Request& req, const Log& log, const StopRequest& stop,
                            const Busy& busy = {});

}  // namespace kestrova::localrun
