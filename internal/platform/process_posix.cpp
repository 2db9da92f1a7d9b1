// Outside commands on POSIX: each in a process group of its own, killed as
// a group at its limit; programs started without waiting; and the stop
// signals turned into a stop request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/platform/common.h"
#include "internal/platform/process.h"

extern char** environ;

namespace kestrova::platform {
namespace fs = std::filesystem;

int ProcessID() { return static_cast<int>(::getpid()); }

// Signal 0 only asks: EPERM is a process that is there but not ours.
bool ProcessRunning(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace


// The file that execvp would run for `program`: a name with a slash as it
// stands, else the first executable regular file of that name in $PATH
// (unset: the system's default path; an empty element: the working directory).
std::optional<fs::path> findProgram(const std::string& program) {
  auto runnable = [](const std::string& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos)
    return runnable(program) ? std::optional<fs::path>(program) : std::nullopt;
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!path.empty()) {
      ::confstr(_CS_PATH, path.data(), path.size());
      path.pop_back();  // the terminating NUL
    }
  }
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (runnable(file)) return file;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}


namespace {

int millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Starts the command in a process group of its own, with standard input
// /dev/null, both outputs (or standard output alone) on `sink`, no other
// descriptor, default signal dispositions for SIGPIPE and an empty signal
// mask (a server blocks its stop signals and ignores SIGPIPE; the command
// must not inherit either). With noTerminal the command leads a new session
// instead, which has no controlling terminal: opening /dev/tty fails there,
// so git and ssh give up on their questions rather than stop in the
// background waiting to read one. Returns the posix_spawn error number.
int spawn(const std::string& file, const std::string& program, const std::vector<std::string>& args,
          int sink, const RunOptions& options, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, sink, 1);
  if (options.withStderr) posix_spawn_file_actions_adddup2(&actions, sink, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session makes a new group as well (its id is the pid, as with
  // setpgid(0, 0)); a session leader may not be moved to another group, so
  // the two flags do not go together.
  short group = options.noTerminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, static_cast<short>(group | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Our environment, less the names that extraEnv sets, then extraEnv.
  char** envp = environ;
  std::vector<std::string> added;
  std::vector<char*> env;
  if (!options.extraEnv.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry = *e;
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = std::any_of(options.extraEnv.begin(), options.extraEnv.end(),
                                  [&](const auto& kv) { return kv.first == name; });
      if (!replaced) env.push_back(*e);
    }
    for (const auto& [name, value] : options.extraEnv) added.push_back(name + "=" + value);
    for (std::string& a : added) env.push_back(a.data());
    env.push_back(nullptr);
    envp = env.data();
  }

  int rc = posix_spawn(pid, file.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Why a command was killed, if it was.
enum class Kill { None, Limit, Stop };

// The stop request of a command, turned into a descriptor that poll can
// wait on with the command's output: the request's watch writes a byte into
// a pipe. Without a stop request (or without a pipe) there is nothing to
// wait on and `fd` is -1.
class StopWake {
 public:
  explicit StopWake(const StopRequest* stop) {
    if (stop == nullptr || ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    const int in = fds_[1];
    watch_ = stop->OnStop([in] {
      const char byte = 1;
      (void)!::write(in, &byte, 1);
    });
  }
  ~StopWake() {
    watch_.reset();  // the action is not running and never runs again
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  StopRequest::Watch watch_;
};

// Collects the output until it ends, or, with a deadline, until the
// deadline, or until the stop is requested: then the group is killed and
// the rest read while it keeps coming. Returns why the kill was made.
Kill collect(int fd, pid_t group, std::optional<Clock::time_point> deadline, int stopFd,
             std::string& out) {
  Kill killed = Kill::None;
  auto kill = [&](Kill why, Clock::time_point& graceEnd, Clock::time_point& lastData) {
    ::kill(-group, SIGKILL);
    killed = why;
    graceEnd = lastData = Clock::now();
    graceEnd += kGraceAfterKill;
  };
  Clock::time_point graceEnd{}, lastData{};
  std::string buf(64 * 1024, '\0');
  for (;;) {
    int timeout = -1;
    if (killed != Kill::None) {
      Clock::time_point until = std::min(graceEnd, lastData + kQuietAfterKill);
      if (Clock::now() >= until) return killed;
      timeout = millisUntil(until);
    } else if (deadline) {
      if (Clock::now() >= *deadline) {
        kill(Kill::Limit, graceEnd, lastData);
        continue;
      }
      timeout = millisUntil(*deadline);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {killed == Kill::None ? stopFd : -1, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) return killed;  // as if it ended; reaping still keeps the limit
    if (n <= 0) continue;
    if (p[1].revents != 0) {
      kill(Kill::Stop, graceEnd, lastData);
      continue;
    }
    if (p[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return killed;
    }
    if (got == 0) return killed;
    out.append(buf.data(), static_cast<size_t>(got));
    if (out.size() > 2 * kMaxOutput) keepTail(out, kMaxOutput);
    if (killed != Kill::None) lastData = Clock::now();
  }
}

// Reaps the command. Its output has ended, but it may go on running; with a
// deadline it is killed there, and at the stop request at once. Sets
// *killed when such a kill was made. -1 with errno set when it cannot be
// waited for.
int reap(pid_t pid, std::optional<Clock::time_point> deadline, int stopFd, Kill* killed) {
  int status = 0;
  for (;;) {
    bool wait = *killed != Kill::None || (!deadline && stopFd < 0);
    pid_t w = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    if (w == pid) return status;
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (deadline && Clock::now() >= *deadline) {
      ::kill(-pid, SIGKILL);
      *killed = Kill::Limit;
      continue;
    }
    pollfd p{stopFd, POLLIN, 0};
    if (::poll(&p, 1, deadline ? std::min(millisUntil(*deadline), 10) : 10) > 0) {
      ::kill(-pid, SIGKILL);
      *killed = Kill::Stop;
    }
  }
}

}  // namespace

Ran Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Ran ran;
  std::optional<fs::path> file = findProgram(program);
  if (!file) {
    ran.status = Fail(program + ": not found on the search path", ErrorKind::NotFound);
    return ran;
  }
  // Watched before the check, so a request made in between still wakes us.
  const StopWake stop(options.stop);
  if (options.stop != nullptr && options.stop->Requested()) {
    ran.status = Fail("stopped");
    return ran;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ran.status = Fail(osError("start", program, errno));
    return ran;
  }
  pid_t pid = 0;
  int rc = spawn(file->native(), program, args, fds[1], options, &pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ran.status = Fail(osError("start", program, rc));
    return ran;
  }

  std::optional<Clock::time_point> deadline;
  if (options.limit.count() > 0) deadline = Clock::now() + options.limit;
  // The command stays unreaped until the end, so its group id cannot pass to
  // a process of someone else before the kill.
  Kill killed = collect(fds[0], pid, deadline, stop.fd(), ran.output);
  ::close(fds[0]);
  keepTail(ran.output, kMaxOutput);
  int status = reap(pid, deadline, stop.fd(), &killed);

  if (killed == Kill::Stop) ran.status = Fail("stopped");
  else if (killed == Kill::Limit) ran.status = Fail("killed after " + limitText(options.limit), ErrorKind::Timeout);
  else if (status < 0) ran.status = Fail(osError("wait for", program, errno));
  else if (WIFSIGNALED(status)) ran.status = Fail("killed by signal " + std::to_string(WTERMSIG(status)));
  else if (WEXITSTATUS(status) != 0) ran.status = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return ran;
}

Result<> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::optional<fs::path> file = findProgram(program);
  if (!file) return Fail(program + ": not found on the search path", ErrorKind::NotFound);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Fail(osError("start", program, errno));
  pid_t pid = 0;
  int rc = spawn(file->native(), program, args, null, RunOptions{}, &pid);
  ::close(null);
  if (rc != 0) return Fail(osError("start", program, rc));
  // Someone has to wait for it, or it stays a zombie for the rest of our
  // life; only this pid is waited for, so no other child's status is taken.
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // Without a thread the program still runs; it is reaped if it has
    // already ended, else it is left for init when we exit.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
  return {};
}

namespace {

// Where the signal handler puts the signal's number for the watcher thread:
// a write is all a handler may safely do.
int signalPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void StopOnSignals(StopRequest& stop) {
  static std::once_flag once;
  std::call_once(once, [&stop] {
    IgnoreBrokenPipe();
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;  // the signals keep ending the process
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    // The request runs its watchers, which take locks: that happens on a
    // thread of its own, never inside the handler.
    auto watcher = [&stop] {
      for (;;) {
        unsigned char sig = 0;
        ssize_t n = ::read(signalPipe[0], &sig, 1);
        if (n == 1) stop.Request(128 + sig);
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    };
    try {
      std::thread(watcher).detach();
    } catch (const std::system_error&) {
      return;  // without a watcher the signals keep ending the process
    }
    struct sigaction sa{};
    sa.sa_handler = &onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction before{};
      if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace kestrova::platform
