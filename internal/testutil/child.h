// Runs a real child process for tests and collects what it printed: to its
// end (RunChild), or step by step while a test acts on it (Child).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testutil {

inline constexpr std::chrono::seconds kChildLimit{120};

// Changes to the current environment: each pair sets a variable, or unsets
// it when the value is nullopt.
using ChildEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

// Runs `argv` (argv[0] is a path) with the environment changed by `env`.
// Standard input is empty. A child still running after kChildLimit is
// killed, and its status is then -1.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildEnv& env = {});

// A running child of this process, started as RunChild starts one, whose
// output is read while the test waits for a moment to act on it. Every wait
// ends at `limit`, so a test fails rather than hangs; a child still running
// when the object goes is killed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildEnv& env,
        std::chrono::milliseconds limit = kChildLimit);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  // Reads what the child writes until `done` holds; false at the limit or
  // when the child ended first.
  bool WaitFor(const std::function<bool()>& done);

  // Closes our end of its standard output: its next write there finds no
  // reader, as under `kestrova run ... | head -3`.
  void CloseOut();

  void Signal(int sig);

  // Its exit status once it has ended; -1 when it did not exit normally
  // (killed by a signal) or outlived the limit, which kills it.
  int Wait();

  // Reads its output until the child closes both streams, then waits for
  // it: its exit status, or -1 as for Wait. Past the limit it is killed.
  int ReadToEnd();

 private:
  bool ended();
  bool pump(int ms);

  std::chrono::milliseconds limit_;
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int status_ = 0;
  bool exited_ = false;
  std::string out_, err_;
};

}  // namespace kestrova::testutil
