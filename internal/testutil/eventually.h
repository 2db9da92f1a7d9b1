// Waiting in a test for something that another thread or process brings
// about, bounded so that a test fails rather than hangs.
#pragma once

#include <chrono>
#include <functional>

namespace kestrova::testutil {

// Whether `done` holds within `limit`, asked every few milliseconds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace kestrova::testutil
