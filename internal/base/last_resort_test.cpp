// The last resort of a program's main: an escaping exception becomes one error line and status 1.
#include "internal/base/last_resort.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestrova {
namespace {

TEST(LastResort, AnEscapingExceptionIsOneErrorLineAndStatusOne) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int status;
    std::string err;
  };
  const Case kCases[] = {
      {"no exception", [] { return 2; }, 2, ""},
      {"a standard exception", []() -> int { throw std::out_of_range("map::at"); }, 1,
       "unexpected failure: map::at\n"},
      {"not an exception at all", []() -> int { throw 42; }, 1, "unexpected failure\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(LastResort(err, c.body), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace kestrova
