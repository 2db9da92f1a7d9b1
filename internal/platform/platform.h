// What differs between operating systems, behind one seam.
//
// platform_posix.cpp is built on Linux and the other POSIX systems;
// platform_windows.cpp on Windows; files.cpp, which needs nothing but
// std::filesystem, on both. Nothing outside this folder includes a system
// header for these facilities.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/stop.h"

namespace kestrova::platform {

// The value of an environment variable; empty when it is unset.
std::string Getenv(const std::string& name);

// The user's configuration directory: %AppData% on Windows; elsewhere
// $XDG_CONFIG_HOME when set and not empty, else $HOME/.config. "." when the
// platform gives none.
std::filesystem::path ConfigDir();

// This process's id.
int ProcessID();

// The effective user and group ids of this process, for giving it back files
// that another user made; nullopt for root, who may remove anything anyway,
// and on Windows.
std::optional<std::pair<unsigned, unsigned>> UserIDs();

// `path` as UTF-8 text, for messages. Never fails: on Windows what does not
// convert (an unpaired surrogate) becomes U+FFFD, where path::string() would
// throw.
std::string PathText(const std::filesystem::path& path);

// The system's directory for temporary files.
std::filesystem::path TempDir();

enum class Stream { Out, Err };

// Whether the process's standard output or error is a terminal.
bool IsTerminal(Stream stream);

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

// The error of a file operation, "<op> <path>: <the system's reason>", of
// the kind NotFound when the path, or a folder on its way, does not exist.
Error FileError(std::string_view op, const std::filesystem::path& path, std::error_code ec);

// What MakeDirs does when it cannot give a directory it made its mode.
enum class DirMode {
  Required,       // fails with "chmod <path>: ..."
  WherePossible,  // goes on: the file system may have no permissions at all
};

// Makes `dir` and every missing parent; an existing directory is fine. The
// directories it makes get the permissions 0755 whatever the umask; existing
// ones keep theirs. Links on the way are followed. A folder that cannot even
// be examined (a link loop, a name too long) ends the search for missing
// parents; making the directories then fails and says why ("mkdir <dir>:
// ...").
[[nodiscard]] Result<> MakeDirs(const std::filesystem::path& dir,
                                DirMode mode = DirMode::Required);

// Writes `data` to `path` through a new temporary file in the same directory
// and a rename, so a reader sees the old content or the new, never a part.
// Whatever stood at `path` is replaced, never written through: a symbolic
// link there is replaced by the file, its target stays untouched. The file
// gets exactly `mode`, whatever the umask, where permissions exist.
[[nodiscard]] Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                       unsigned mode = 0600);

// Copies the file `from` to `to` the way WriteFileAtomic writes: through a
// new temporary file beside `to` and a rename. So `to` is the old file or
// the whole copy, never a part, even when the copy is cut short, and a
// process running the old file keeps running it. The temporary file is
// hidden (its name begins with ".", and it has the hidden attribute on
// Windows) and has no execute permission until the rename; then the copy
// gets exactly `mode`, whatever the umask, where permissions exist. What
// earlier copies to `to` that were killed left beside it is removed first.
// The data is streamed, never held whole.
[[nodiscard]] Result<> CopyFileAtomic(const std::filesystem::path& from,
                                      const std::filesystem::path& to, unsigned mode);

// Whether `a` and `b` name one file on disk, whatever their texts say: the
// same device and inode on POSIX, the same volume and file index on Windows.
// Links are followed. An error when either cannot be looked at (the first
// one's error when both cannot).
[[nodiscard]] Result<bool> SameFile(const std::filesystem::path& a,
                                    const std::filesystem::path& b);

// The path of this process's executable as the system reports it: on Linux
// the target of /proc/self/exe, so already free of links; on Windows the
// module's file name, which may still pass through links.
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();

// Makes a new directory named `prefix` followed by a random part in TempDir(),
// readable by its owner only where permissions exist, and returns its path,
// absolute and lexically clean (so it can serve as a root that entry paths
// are compared against).
[[nodiscard]] Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

// A file made fresh for writing. Whatever stood at the path before (a file,
// a link) is replaced rather than written through, so a link can never send
// the data elsewhere; a directory there is an error. The file gets the
// permissions 0644 whatever the umask, where permissions exist.
class NewFile {
 public:
  [[nodiscard]] static Result<NewFile> Create(const std::filesystem::path& path);
  // A file with a new name in TempDir(): `prefix`, a random part, `suffix`.
  // It is made exclusively, never over something that stands there, and is
  // readable by its owner only where permissions exist.
  [[nodiscard]] static Result<NewFile> CreateTemp(std::string_view prefix, std::string_view suffix);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();  // closes the file if Close was not called; errors are lost

  const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] Result<> Write(std::string_view data);
  // Closes the file; the error of closing, which may be a late write error.
  [[nodiscard]] Result<> Close();

 private:
  NewFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows; -1 when closed
};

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
