// A request to stop one run early, made on another task (the console's stop
// signal, the window's Stop button) and seen by the run at its next step,
// and at once by whatever it waits for: an outside command, a crowd.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kestrova {

class StopRequest {
 public:
  StopRequest() = default;
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Asks for the stop. `status` is the exit status of a process that this
  // request ends (128 + the signal's number for a console signal). Only the
  // first request counts: a second Ctrl+C during the clean-up changes
  // nothing, so the clean-up is never abandoned halfway.
  void Request(int status = 1) {
    std::lock_guard lock(mu_);
    if (requested_) return;
    status_ = status;
    requested_ = true;
    for (auto& [id, notify] : watchers_) notify();
    woken_.notify_all();
  }

  bool Requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

  // The status given to the first Request; 0 while none was made.
  int Status() const {
    std::lock_guard lock(mu_);
    return requested_ ? status_ : 0;
  }

  // Blocks until the stop is requested.
  void Wait() const {
    std::unique_lock lock(mu_);
    woken_.wait(lock, [this] { return requested_; });
  }

  // While a Watch lives, its action runs once when the stop is requested
  // (at once, if it already was), on the requesting task. It must be quick,
  // such as waking the task that waits, and must not touch this request.
  // Once the Watch is gone the action is not running and never runs again.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Watch& operator=(Watch&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }

    void reset() {
      if (owner_ == nullptr) return;
      std::lock_guard lock(owner_->mu_);
      owner_->watchers_.erase(id_);
      owner_ = nullptr;
    }

   private:
    friend class StopRequest;
    Watch(const StopRequest* owner, uint64_t id) : owner_(owner), id_(id) {}
    const StopRequest* owner_ = nullptr;
    uint64_t id_ = 0;
  };

  // Watching does not change the request, so it is open to those that may
  // only look at it.
  [[nodiscard]] Watch OnStop(std::function<void()> notify) const {
    std::lock_guard lock(mu_);
    if (requested_) notify();
    const uint64_t id = nextID_++;
    watchers_.emplace(id, std::move(notify));
    return Watch(this, id);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable woken_;
  mutable std::map<uint64_t, std::function<void()>> watchers_;
  mutable uint64_t nextID_ = 0;
  bool requested_ = false;
  int status_ = 0;
};

// The stop of the whole process, which the console's stop signals request
// (platform::StopOnSignals).
// Never destroyed: a signal may still arrive while the process exits.
inline StopRequest& ProcessStop() {
  static StopRequest* stop = new StopRequest;
  return *stop;
}

}  // namespace kestrova
