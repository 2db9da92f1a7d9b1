#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/platform/platform.h"

extern char** environ;

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "token";

Error osError(std::string_view op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Plain);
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

std::string PathText(const fs::path& path) { return path.native(); }

// $TMPDIR as it stands: a directory that cannot be used must make the
// caller's file fail, not send it quietly to /tmp.
fs::path TempDir() {
  if (std::string dir = Getenv("TMPDIR"); !dir.empty()) return dir;
  return "/tmp";
}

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

Result<> WriteFileAtomic(const fs::path& path, std::string_view data) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return Fail(osError("open", path, errno));
  const fs::path tmp = tmpl;
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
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

std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace kestrova::platform
