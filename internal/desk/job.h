// Inside desk: the one test that the window runs or last ran, its lines as
// they come, and the thread it runs on with a stop of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/stop.h"
#include "internal/localrun/run.h"
#include "internal/localrun/step_clock.h"

namespace kestrova::desk {

class Job {
 public:
  // The job as the page is shown it, copied under the lock.
  struct State {
    bool running = false;
    std::vector<std::string> lines;
    std::string done, err;
    bool stopped = false;  // err is the stop that the user asked for, not a fault
    std::string step;      // the long step under way, empty for none
    int64_t stepSeconds = 0;  // how long it has run, in whole seconds
  };

  // A test on the job's thread: its lines go to `log` as they come, the
  // long steps that no line announces to `busy`, and it ends early once
  // `stop` is requested.
  using Test = std::function<Result<std::string>(const localrun::Log& log, const localrun::Busy& busy,
                                                 const StopRequest& stop)>;

  Job() = default;
  ~Job();  // as stop()
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Accepts a test unless one is running; an accepted one starts empty,
  // with a stop of its own that holds from here on, while its form is still
  // coming in too.
  bool begin();
  void add(std::string_view line);
  void busy(std::string_view label);
  // Ends the accepted test; the page shows its verdict or its error.
  void end(const Result<std::string>& outcome);
  // Later changes do not reach a state already taken.
  State snapshot();

  // Runs the accepted test on a thread of its own, once the test before it
  // has left; `after` then runs on that thread, and the job ends with the
  // test's outcome, so the page never shows a test as over while something
  // of it is still left. Fails when no thread can be started, and the job
  // stays accepted.
  [[nodiscard]] Result<> launch(Test test, std::function<void()> after);
  // Asks the accepted test to stop without waiting for it; false, changing
  // nothing, when no test is accepted. A test that ends meanwhile keeps its
  // own outcome.
  bool requestStop();
  // Stops a test that is still running and waits for its clean-up. Safe to
  // call twice.
  void stop();

 private:
  std::mutex mu_;  // over running_, lines_, done_, err_, stopped_, step_ and stop_
  bool running_ = false;
  std::vector<std::string> lines_;
  std::string done_, err_;
  bool stopped_ = false;
  localrun::StepClock step_;
  std::shared_ptr<StopRequest> stop_;  // the last accepted test's own stop

  std::mutex threadMu_;  // over thread_
  std::thread thread_;   // the last test started
};

}  // namespace kestrova::desk
