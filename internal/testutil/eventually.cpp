// Bounded waits of tests for a condition to hold.
#include "internal/testutil/eventually.h"

#include <thread>

namespace kestrova::testutil {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kestrova::testutil
