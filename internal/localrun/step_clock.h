// Which long step of a run is under way and since when, for a display that
// updates while one runs: the terminal's updating line, the window's state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrova::localrun {

// Not locked: its owner reads and tells it under a lock of its own.
class StepClock {
 public:
  using Clock = std::chrono::steady_clock;

  // A progress line: the step it announces (LongStep) runs from `now`, or
  // none does. While the clean-up runs a line changes nothing: the clean-up
  // is the last step of a run, whatever a line says meanwhile.
  void Line(std::string_view line, Clock::time_point now);
  // What the run's Busy tells: the same label again goes on counting.
  void Busy(std::string_view label, Clock::time_point now);
  // Back to no step at all, for the next run.
  void Clear();

  // The step under way; empty for none.
  const std::string& Label() const { return label_; }
  Clock::time_point Since() const { return since_; }

 private:
  std::string label_;
  bool told_ = false;  // the label came from Busy
  Clock::time_point since_;
};

}  // namespace kestrova::localrun
