// The window's one test: its state under one lock, and its own thread.
#include "internal/desk/job.h"

#include <system_error>
#include <utility>

namespace kestrova::desk {

Job::~Job() { stop(); }

bool Job::begin() {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  lines_.clear();
  done_.clear();
  err_.clear();
  return true;
}

void Job::add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

void Job::end(const Result<std::string>& outcome) {
  std::lock_guard lock(mu_);
  running_ = false;
  if (outcome) done_ = *outcome;
  else err_ = outcome.error().Text();
}

Job::State Job::snapshot() {
  std::lock_guard lock(mu_);
  return {running_, lines_, done_, err_};
}

Result<> Job::launch(Test test, std::function<void()> after) {
  std::lock_guard lock(threadMu_);
  // The test before has ended (the job was not running); at most what runs
  // after it is left.
  if (thread_.joinable()) thread_.join();
  try {
    auto stop = std::make_shared<StopRequest>();
    thread_ = std::thread([this, test = std::move(test), after = std::move(after), stop] {
      end(test([this](std::string_view line) { add(line); }, *stop));
      if (after) after();
    });
    stop_ = std::move(stop);
  } catch (const std::system_error& e) {
    return Fail("cannot start the test: " + std::string(e.what()));
  }
  return {};
}

void Job::stop() {
  std::lock_guard lock(threadMu_);
  if (stop_) stop_->Request();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrova::desk
