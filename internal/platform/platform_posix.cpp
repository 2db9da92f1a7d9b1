// The POSIX side of the platform seam: processes in a process group of their
// own, files made and replaced through descriptors, the token in an
// owner-only file, and the stop signals.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "internal/platform/platform.h"

extern char** environ;

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "token";

// FileError for what a system call left in errno.
Error osError(std::string_view op, const fs::path& path, int err) {
  return FileError(op, path, std::error_code(err, std::generic_category()));
}

// Writes all of `data` to `fd`.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

fs::path ConfigDir() {
  if (std::string xdg = Getenv("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  if (std::string home = Getenv("HOME"); !home.empty()) return fs::path(home) / ".config";
  return ".";
}

int ProcessID() { return static_cast<int>(::getpid()); }

std::optional<std::pair<unsigned, unsigned>> UserIDs() {
  if (::geteuid() == 0) return std::nullopt;
  return std::pair<unsigned, unsigned>{::geteuid(), ::getegid()};
}

std::string PathText(const fs::path& path) { return path.native(); }

// $TMPDIR as it stands: a directory that cannot be used must make the
// caller's file fail, not send it quietly to /tmp.
fs::path TempDir() {
  if (std::string dir = Getenv("TMPDIR"); !dir.empty()) return dir;
  return "/tmp";
}

bool IsTerminal(Stream stream) { return ::isatty(stream == Stream::Out ? 1 : 2) == 1; }

int LogicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::optional<std::string> LoadToken(const fs::path& dir) {
  std::ifstream in(dir / kTokenFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

Result<> StoreToken(const fs::path& dir, std::string_view token) {
  const fs::path path = dir / kTokenFile;
  if (token.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(osError("remove", path, errno));
    return {};
  }
  return WriteFileAtomic(path, token);
}

Result<> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  // mkstemp creates with O_EXCL, so nothing already there, a link included,
  // is opened; the rename then replaces the entry at `path` itself.
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(osError("open", path, errno));
  const fs::path tmp = tmpl;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, data) &&
            ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(osError("write", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Fail(osError("write", path, err));
  }
  return {};
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  const fs::path base = TempDir();
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(osError("make a directory in", base, errno));
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(tmpl), ec);  // $TMPDIR may be relative
  if (ec) {
    ::rmdir(tmpl.c_str());
    return Fail(osError("make a directory in", base, ec.value()));
  }
  return dir.lexically_normal();
}

Result<NewFile> NewFile::CreateTemp(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  const fs::path base = fs::absolute(TempDir(), ec);  // $TMPDIR may be relative
  if (ec) return Fail(osError("make a file in", TempDir(), ec.value()));
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkostemps opens exclusively with mode 0600.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(osError("make a file in", base, errno));
  return NewFile(fs::path(tmpl), fd);
}

Result<NewFile> NewFile::Create(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    // Replace what is there: unlinking a link removes the link, not its
    // target, and the exclusive create cannot follow one made meanwhile.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Fail(osError("open", path, EISDIR));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(osError("open", path, errno));
    fd = ::open(path.c_str(), kFlags, 0644);
  }
  if (fd < 0) return Fail(osError("open", path, errno));
  if (::fchmod(fd, 0644) != 0) {  // the umask narrowed the mode given to open
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(osError("open", path, err));
  }
  return NewFile(path, fd);
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<> NewFile::Write(std::string_view data) {
  if (handle_ < 0) return Fail(osError("write", path_, EBADF));
  if (!writeAll(static_cast<int>(handle_), data)) return Fail(osError("write", path_, errno));
  return {};
}

Result<> NewFile::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return Fail(osError("close", path_, errno));
  return {};
}

namespace {

constexpr size_t kMaxOutput = size_t{4} << 20;  // the last 4 MiB of a command's output are kept
// After the kill, how long the output may stay silent, and how long we wait
// for its end at most: a process that left the group can hold it open.
constexpr auto kQuietAfterKill = std::chrono::milliseconds(200);
constexpr auto kGraceAfterKill = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// The file that execvp would run for `program`: a name with a slash as it
// stands, else the first executable regular file of that name in $PATH
// (unset: the system's default path; an empty element: the working directory).
std::optional<std::string> findProgram(const std::string& program) {
  auto runnable = [](const std::string& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos)
    return runnable(program) ? std::optional(program) : std::nullopt;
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

int millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

void keepTail(std::string& out, size_t room) {
  if (out.size() > room) out.erase(0, out.size() - room);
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
  std::optional<std::string> file = findProgram(program);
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
  int rc = spawn(*file, program, args, fds[1], options, &pid);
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
  std::optional<std::string> file = findProgram(program);
  if (!file) return Fail(program + ": not found on the search path", ErrorKind::NotFound);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Fail(osError("start", program, errno));
  pid_t pid = 0;
  int rc = spawn(*file, program, args, null, RunOptions{}, &pid);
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

bool OnSearchPath(const std::string& program) { return findProgram(program).has_value(); }

std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args) {
  Ran ran = Run(name, args, RunOptions{.limit = std::chrono::milliseconds(0), .withStderr = false});
  if (!ran.status) return std::nullopt;
  return std::move(ran.output);
}

namespace {

// A copy to `to` is made under a hidden name beside it: "." and to's name,
// ".tmp-" and six random characters.
std::string copyPrefix(const fs::path& to) { return "." + to.filename().string() + ".tmp-"; }

// Removes what copies to `to` that were cut short left beside it: ours, and
// the visible to's-name".tmp-" files that copies made before they were
// hidden. Failures are ignored; a leftover that stays does no harm there.
void removeCopyLeftovers(const fs::path& to) {
  const std::string name = to.filename().string();
  const std::string prefixes[] = {copyPrefix(to), name + ".tmp-"};
  constexpr size_t kRandom = 6;  // the XXXXXX of mkostemp
  std::error_code ec;
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    for (const std::string& prefix : prefixes)
      if (entry.size() == prefix.size() + kRandom && entry.starts_with(prefix))
        ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<> CopyFileAtomic(const fs::path& from, const fs::path& to, unsigned mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(osError("open", from, errno));
  removeCopyLeftovers(to);
  // As in WriteFileAtomic: the exclusive create opens nothing already
  // there, and the rename replaces the entry at `to`, never the file that a
  // running program was started from. Until the rename the copy is hidden
  // and has mkostemp's mode 0600, so a copy cut short is no program that a
  // search path could find and run.
  std::string tmpl = (to.parent_path() / (copyPrefix(to) + "XXXXXX")).string();
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(osError("open", to, err));
  }
  const fs::path tmp = tmpl;
  std::optional<Error> failed;
  std::string buf(64 * 1024, '\0');
  while (!failed) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = osError("read", from, errno);
    if (n <= 0) break;
    if (!writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n))))
      failed = osError("write", to, errno);
  }
  // Flushed before the rename, so a crash cannot leave an empty file under
  // the program's name; the mode is the installed file's from the rename on.
  if (!failed && ::fsync(out) != 0) failed = osError("write", to, errno);
  if (!failed && ::fchmod(out, static_cast<mode_t>(mode)) != 0) failed = osError("write", to, errno);
  if (::close(out) != 0 && !failed) failed = osError("write", to, errno);
  ::close(in);
  if (!failed && ::rename(tmp.c_str(), to.c_str()) != 0) failed = osError("write", to, errno);
  if (failed) {
    ::unlink(tmp.c_str());
    return Fail(*failed);
  }
  return {};
}

Result<bool> SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0) return Fail(osError("stat", a, errno));
  if (::stat(b.c_str(), &sb) != 0) return Fail(osError("stat", b, errno));
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<fs::path> ExecutablePath() {
  constexpr const char* kSelf = "/proc/self/exe";
  for (size_t size = 256; size <= 64 * 1024; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return Fail(osError("readlink", kSelf, errno));
    if (static_cast<size_t>(n) < size) {  // not cut off
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
  }
  return Fail(osError("readlink", kSelf, ENAMETOOLONG));
}

}  // namespace kestrova::platform
