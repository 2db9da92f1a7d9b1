// Child processes for tests: started with empty input and a changed
// environment, their output read as it comes, and killed at their limit.
#include "internal/testutil/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kestrova::testutil {

using Clock = std::chrono::steady_clock;

namespace {

// This environment with `changes` made, as execve takes it. Made before the
// fork: between fork and exec a child of a process with threads may only
// make calls that take no lock, and setenv allocates, so it could wait for
// ever on a lock that another thread of the test held at the fork.
std::vector<std::string> changedEnvironment(const ChildEnv& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::erase_if(env, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildEnv& env,
             std::chrono::milliseconds limit)
    : limit_(limit) {
  std::vector<std::string> argTexts = argv, envTexts = changedEnvironment(env);
  std::vector<char*> args = pointersTo(argTexts), envp = pointersTo(envTexts);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // As a shell starts a command: whatever this test process ignores
    // (the HTTP library ignores SIGPIPE) is not passed on.
    ::signal(SIGPIPE, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  fds_[0] = out[0];
  fds_[1] = err[0];
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

bool Child::WaitFor(const std::function<bool()>& done) {
  const auto until = Clock::now() + limit_;
  while (!done()) {
    if (Clock::now() >= until || ended()) return done();
    pump(20);
  }
  return true;
}

void Child::CloseOut() {
  ::close(fds_[0]);
  fds_[0] = -1;
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

int Child::Wait() {
  if (pid_ <= 0) return -1;
  const auto until = Clock::now() + limit_;
  while (!ended()) {
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      err_ += "\n[killed at the test's deadline]\n";
      continue;
    }
    pump(20);
  }
  while (pump(0)) {
  }
  if (WIFSIGNALED(status_)) err_ += "\n[ended by signal " + std::to_string(WTERMSIG(status_)) + "]\n";
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Child::ReadToEnd() {
  if (pid_ <= 0) return -1;
  const auto until = Clock::now() + limit_;
  while (fds_[0] >= 0 || fds_[1] >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      // The child outlived its limit: it is killed and the caller sees no
      // exit status, so the test fails instead of waiting for it.
      ::kill(pid_, SIGKILL);
      err_ += "\n[killed after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) + " s]\n";
      break;
    }
    pump(static_cast<int>(left.count()));
  }
  if (!exited_ && ::waitpid(pid_, &status_, 0) == pid_) exited_ = true;
  return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Child::ended() {
  if (exited_) return true;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return exited_;
}

// Reads what is there within `ms`; whether anything was read. A stream
// that ends is closed.
bool Child::pump(int ms) {
  pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (::poll(p, 2, ms) <= 0) return false;
  bool got = false;
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (p[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds_[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
      got = true;
    } else {
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return got;
}

ChildResult RunChild(const std::vector<std::string>& argv, const ChildEnv& env) {
  Child child(argv, env);
  ChildResult result;
  result.status = child.ReadToEnd();
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace kestrova::testutil
