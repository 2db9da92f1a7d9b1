// Outside commands run to their end or their limit, programs started
// without waiting, and the console's stop signals.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/stop.h"

namespace kestrova::platform {

// This process's id.
int ProcessID();

// Whether a process with the id `pid` runs now, another user's included.
// Ids are used again, so a yes may stand for another program; a no is sure.
bool ProcessRunning(int pid);

// How to run an outside command.
struct RunOptions {
  // Zero: no limit. At the limit the command and every process it started are
  // killed (a process group on POSIX, a job object on Windows).
  std::chrono::milliseconds limit{0};
  // false: standard error is discarded and only standard output is collected.
  bool withStderr = true;
  // true: the command has no terminal to ask the user on, so a question it
  // would put there (a password, a host key) fails at once instead of
  // waiting for an answer that nobody sees. On POSIX it runs in a session of
  // its own, which has no controlling terminal; on Windows without a console.
  bool noTerminal = false;
  // Variables set for the command on top of our environment (replacing our
  // value of the same name); everything else is inherited as it is.
  std::vector<std::pair<std::string, std::string>> extraEnv;
  // When this stop is requested the command and every process it started are
  // killed at once, as at the limit; the status is then "stopped". A command
  // asked to run after the request is not started. Null: nothing stops it
  // (for clean-up commands, which must run to their end after a stop).
  const StopRequest* stop = nullptr;
  // true: the command runs to its end even when this process is ended
  // before it (a closed console on Windows gives the process about 5 s), so
  // a clean-up that must not be cut short, the container's removal, is not
  // cut with us. Otherwise, on Windows, the end of this process ends the
  // command and all it started; on POSIX commands outlive us anyway.
  bool outlive = false;
};

// What an outside command left behind.
struct Ran {
  // Standard output and standard error together, in the order written (only
  // standard output without withStderr). Bounded: past a few MiB only the
  // last part is kept.
  std::string output;
  // Success when the command started and exited with status 0; otherwise why
  // not: it could not be started (not on the search path), its exit status,
  // the kill at the limit (ErrorKind::Timeout), or the kill at the stop
  // request.
  Result<> status;
};

// Runs `program` (looked up on the search path) with `args`, never through a
// shell, with standard input empty, the program's environment (with
// options.extraEnv) and working directory, and none of our descriptors
// inherited.
//
// The output is read until its end; at the limit everything is killed, and
// the output that is still to come is awaited only briefly, since a process
// that left the group could hold it open. Without a limit a command whose
// output never ends is waited for. On Windows every process the command
// started is also ended when Run returns (the job object is closed).
Ran Run(const std::string& program, const std::vector<std::string>& args,
        const RunOptions& options = {});

// Starts `program` (looked up on the search path) with `args` and does not
// wait for it: for handing something to a program that may run for long,
// such as the user's browser. Its standard input and outputs are the null
// device and it inherits none of our descriptors or handles; it is reaped
// when it ends, so it never lingers as a zombie. The error is the failure to
// start it.
[[nodiscard]] Result<> StartDetached(const std::string& program, const std::vector<std::string>& args);

// From now on the console's stop signals request `stop` instead of ending
// the process, which then unwinds its run through the clean-up and ends with
// the request's status: on POSIX SIGINT, SIGTERM and SIGHUP, with 128 + the
// signal's number (130, 143, 129); a signal that was ignored when the
// process started (nohup, a background job) stays ignored. On Windows Ctrl+C
// and Ctrl+Break give 130, and the console window closed (or the user
// logging off) 129. Also ignores broken pipes (IgnoreBrokenPipe). The first
// call counts; later ones change nothing.
void StopOnSignals(StopRequest& stop);

// A write to a pipe whose reader has gone (`kestrova run ... | head -3`) is
// an error of that write, not the end of the process. Nothing to do on
// Windows, which has no such signal.
void IgnoreBrokenPipe();

// Whether `program` is found on the search path.
bool OnSearchPath(const std::string& program);

// Run without a limit, standard error discarded: standard output, or nullopt
// when the command cannot be started or ends with a non-zero status.
std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args);

}  // namespace kestrova::platform
