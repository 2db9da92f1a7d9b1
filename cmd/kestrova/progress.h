// Progress lines of a run on standard output, and, while a step that can
// take minutes runs, one updating line on standard error saying what is
// running and for how long. The updating line is only drawn on a terminal
// and is wiped before the next progress line, so standard output carries the
// lines exactly as the run wrote them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "internal/localrun/step_clock.h"

namespace kestrova::cmd {

class Progress {
 public:
  // `status` is null when standard error is not a terminal: then only the
  // lines are written. `every` is how often the updating line is redrawn
  // (and how long a step runs before it first shows).
  Progress(std::ostream& out, std::ostream* status,
           std::chrono::milliseconds every = std::chrono::seconds(1));
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Writes one progress line and a line feed.
  void Line(std::string_view line);
  // A long step that no line announces (the run's Busy), from any task.
  void Busy(std::string_view label);

 private:
  void tick();
  void wipe();  // with mu_ held

  std::ostream& out_;
  std::ostream* status_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable wake_;
  localrun::StepClock step_;
  bool shown_ = false;
  bool done_ = false;
  std::thread ticker_;
};

}  // namespace kestrova::cmd
