// The progress lines of a run and the updating line of its long steps.
#include "cmd/kestrova/progress.h"

namespace kestrova::cmd {

namespace {
constexpr std::string_view kWipe = "\r\x1b[K";  // to the line's start, erase to its end
}  // namespace

Progress::Progress(std::ostream& out, std::ostream* status, std::chrono::milliseconds every)
    : out_(out), status_(status), every_(every) {
  if (status_ != nullptr) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    wipe();
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Progress::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  wipe();
  out_ << line << '\n';
  out_.flush();
  step_.Line(line, std::chrono::steady_clock::now());
}

void Progress::Busy(std::string_view label) {
  std::lock_guard lock(mu_);
  // The step that was drawn is over, also when the next is not drawn yet.
  if (label != step_.Label()) wipe();
  step_.Busy(label, std::chrono::steady_clock::now());
}

void Progress::wipe() {
  if (!shown_) return;
  *status_ << kWipe;
  status_->flush();
  shown_ = false;
}

void Progress::tick() {
  std::unique_lock lock(mu_);
  while (!done_) {
    wake_.wait_for(lock, every_);
    if (done_ || step_.Label().empty()) continue;
    const auto ran = std::chrono::steady_clock::now() - step_.Since();
    if (ran < every_) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ran).count();
    *status_ << '\r' << step_.Label() << "... " << seconds << " s" << kWipe.substr(1);
    status_->flush();
    shown_ = true;
  }
}

}  // namespace kestrova::cmd
