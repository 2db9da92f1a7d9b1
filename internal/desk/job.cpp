// The window's one test: its state under one lock, and its own thread.
#include "internal/desk/job.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace kestrova::desk {

using Clock = localrun::StepClock::Clock;

Job::~Job() { stop(); }

bool Job::begin() {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  lines_.clear();
  done_.clear();
  err_.clear();
  stopped_ = false;
  step_.Clear();
  stop_ = std::make_shared<StopRequest>();
  return true;
}

void Job::add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  step_.Line(line, Clock::now());
}

void Job::busy(std::string_view label) {
  std::lock_guard lock(mu_);
  step_.Busy(label, Clock::now());
}

void Job::end(const Result<std::string>& outcome) {
  std::lock_guard lock(mu_);
  running_ = false;
  step_.Clear();
  if (outcome) {
    done_ = *outcome;
  } else {
    err_ = outcome.error().Text();
    stopped_ = outcome.error().Is(ErrorKind::Stopped);
  }
}

Job::State Job::snapshot() {
  std::lock_guard lock(mu_);
  const int64_t seconds =
      step_.Label().empty()
          ? 0
          : std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - step_.Since()).count();
  return {running_, lines_, done_, err_, stopped_, step_.Label(), seconds};
}

Result<> Job::launch(Test test, std::function<void()> after) {
  std::shared_ptr<StopRequest> stop;
  {
    std::lock_guard lock(mu_);
    if (!stop_) stop_ = std::make_shared<StopRequest>();
    stop = stop_;
  }
  std::lock_guard lock(threadMu_);
  // The test before has ended (the job was not running); at most its
  // thread's last steps are left.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this, test = std::move(test), after = std::move(after), stop] {
      Result<std::string> outcome = test([this](std::string_view line) { add(line); },
                                         [this](std::string_view label) { busy(label); }, *stop);
      if (after) after();
      end(outcome);
    });
  } catch (const std::system_error& e) {
    return Fail("cannot start the test: " + std::string(e.what()));
  }
  return {};
}

bool Job::requestStop() {
  std::shared_ptr<StopRequest> stop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    stop = stop_;
  }
  // Outside the lock: the request's watchers kill the command under way,
  // and the polls go on meanwhile.
  if (stop) stop->Request();
  return true;
}

void Job::stop() {
  std::shared_ptr<StopRequest> stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  if (stop) stop->Request();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrova::desk
