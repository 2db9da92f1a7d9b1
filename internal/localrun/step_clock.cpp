// The long step under way, from the run's lines and its announcements.
#include "internal/localrun/step_clock.h"

#include "internal/localrun/run.h"

namespace kestrova::localrun {

void StepClock::Line(std::string_view line, Clock::time_point now) {
  if (told_) return;
  label_ = std::string(LongStep(line));
  since_ = now;
}

void StepClock::Busy(std::string_view label, Clock::time_point now) {
  told_ = !label.empty();
  if (label == label_) return;
  label_ = std::string(label);
  since_ = now;
}

void StepClock::Clear() {
  label_.clear();
  told_ = false;
  since_ = {};
}

}  // namespace kestrova::localrun
