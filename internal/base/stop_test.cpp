// A stop request made on one thread and seen on another, at once by whatever waits for it.
#include "internal/base/stop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kestrova {
namespace {

TEST(StopRequest, TheFirstRequestCountsAndWakesItsWatchersOnce) {
  StopRequest stop;
  std::string seen;
  auto a = stop.OnStop([&] { seen += "a"; });
  auto b = stop.OnStop([&] { seen += "b"; });
  b.reset();  // gone: never runs
  EXPECT_FALSE(stop.Requested());
  EXPECT_EQ(stop.Status(), 0);

  std::thread([&] { stop.Request(130); }).join();
  stop.Request(143);  // a second signal during the clean-up changes nothing
  stop.Wait();
  EXPECT_TRUE(stop.Requested());
  EXPECT_EQ(stop.Status(), 130);
  EXPECT_EQ(seen, "a");

  // Watching a request already made acts at once.
  auto c = stop.OnStop([&] { seen += "c"; });
  EXPECT_EQ(seen, "ac");
}

}  // namespace
}  // namespace kestrova
