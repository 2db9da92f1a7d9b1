#include "internal/localrun/probe.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testutil/loopback_server.h"
#include "internal/testutil/target_server.h"

namespace kestrova::localrun {
namespace {

using testutil::Behaviour;
using testutil::TargetServer;

Behaviour Status(int status) {
  Behaviour b;
  b.status = status;
  return b;
}

TEST(Probe, ClampsCrowdAndRequestCount) {
  struct Case {
    int64_t vu, total;
    int64_t wantUsers, wantRequests;
    double wantErrorRate;  // the first request fails, so this shows the divisor
  } cases[] = {
      {0, 0, 1, 1, 1.0},
      {-3, 2, 1, 2, 0.5},
      {5, 3, 5, 5, 0.2},
      {2, 4, 2, 4, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("vu " + std::to_string(c.vu) + " total " + std::to_string(c.total));
    TargetServer target([](int64_t n) { return Status(n == 1 ? 503 : 200); });
    const Measurement m = probe(target.Origin(), c.vu, c.total);
    EXPECT_EQ(m.virtualUsers, c.wantUsers);
    EXPECT_EQ(target.Requests(), c.wantRequests);
    EXPECT_EQ(m.completedRequests, c.wantRequests - 1);
    EXPECT_DOUBLE_EQ(m.errorRate, c.wantErrorRate);
    EXPECT_EQ(m.cpuPercent, -1);
  }
}

TEST(Probe, ClientErrorsAreAnswers) {
  TargetServer target(TargetServer::Always(Status(404)));
  const Measurement m = probe(target.Origin(), 4, 20);
  EXPECT_EQ(target.Requests(), 20);
  EXPECT_EQ(m.completedRequests, 20);
  EXPECT_EQ(m.errorRate, 0.0);
  EXPECT_LT(m.p99Ms, 2000.0);
}

// Everything that yields no usable answer counts as the failure latency,
// however fast it came.
TEST(Probe, EveryRequestFails) {
  TargetServer live(TargetServer::Always(Status(200)));
  TargetServer failing(TargetServer::Always(Status(503)));
  const std::string port = std::to_string(live.Port());
  struct Case {
    std::string name;
    std::string target;
  } cases[] = {
      {"server errors", failing.Origin()},
      {"refused", "http://127.0.0.1:" + std::to_string(testutil::UnusedPort()) + "/"},
      {"empty address", ""},
      {"no scheme", "127.0.0.1:" + port + "/"},
      {"other scheme", "ftp://127.0.0.1:" + port + "/"},
      {"malformed", "http://127.0.0.1:" + port + "/a b"},
      {"no authority", "http:/127.0.0.1:" + port + "/"},
      {"empty authority", "http:///127.0.0.1:" + port + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measurement m = probe(c.target, 5, 20);
    EXPECT_EQ(m.virtualUsers, 5);
    EXPECT_EQ(m.completedRequests, 0);
    EXPECT_EQ(m.errorRate, 1.0);
    EXPECT_EQ(m.p50Ms, 2000.0);
    EXPECT_EQ(m.p95Ms, 2000.0);
    EXPECT_EQ(m.p99Ms, 2000.0);
    EXPECT_LT(m.wallClockMs, 2000);  // nothing waited for the limit
  }
  // Neither "127.0.0.1:PORT" nor "http:/127.0.0.1:PORT" reached the host.
  EXPECT_EQ(live.Requests(), 0);
  EXPECT_EQ(failing.Requests(), 20);
}

// Each answer closes its connection, so the dropped request is on a fresh
// connection and no client would send it again.
TEST(Probe, OneDroppedRequestOutOfTwenty) {
  TargetServer target([](int64_t n) {
    Behaviour b;
    b.keepAlive = false;
    b.drop = n == 7;
    return b;
  });
  const Measurement m = probe(target.Origin(), 4, 20);
  EXPECT_EQ(target.Requests(), 20);
  EXPECT_EQ(m.completedRequests, 19);
  EXPECT_DOUBLE_EQ(m.errorRate, 0.05);
  // Index 18 of 20 is the largest measured time, below the failure latency.
  EXPECT_LT(m.p95Ms, 2000.0);
  EXPECT_EQ(m.p95Ms, m.p99Ms);
  EXPECT_LE(m.p50Ms, m.p95Ms);
}

TEST(Probe, HeadersLaterThanTheLimitAreNoAnswer) {
  Behaviour slow;
  slow.delayMs = 2500;
  TargetServer target(TargetServer::Always(slow));
  const Measurement m = probe(target.Origin(), 2, 2);
  EXPECT_EQ(m.completedRequests, 0);
  EXPECT_EQ(m.errorRate, 1.0);
  EXPECT_EQ(m.p50Ms, 2000.0);
  EXPECT_EQ(m.p99Ms, 2000.0);
}

// The headers came in time; the body never ends. The request counts by its
// status, with the time it took until the limit cut it off.
TEST(Probe, BodyCutByTheLimitCountsByStatus) {
  struct Case {
    int status;
    int64_t wantCompleted;
  } cases[] = {{200, 1}, {503, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Behaviour stall = Status(c.status);
    stall.stallBody = true;
    stall.body = "half of this body never comes";
    TargetServer target(TargetServer::Always(stall));
    const Measurement m = probe(target.Origin(), 1, 1);
    EXPECT_EQ(m.completedRequests, c.wantCompleted);
    EXPECT_EQ(m.errorRate, 1.0 - static_cast<double>(c.wantCompleted));
    EXPECT_GT(m.p50Ms, 1000.0);
  }
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Every user's first request is in flight at once; the later ones ride the
// connections the first ones opened; and the crowd needs no thread per user.
// The target holds the first requests until the whole crowd has sent one,
// so a slow machine only makes the gathering take longer, up to the limit.
TEST(Probe, WholeCrowdIsInFlightAtOnceOverKeptConnections) {
  for (int64_t vu : {200, 1000}) {
    SCOPED_TRACE(vu);
    std::atomic<int> threads{0};
    TargetServer target([vu, &threads](int64_t n) {
      Behaviour b;
      if (n > vu) return b;
      if (n == vu) threads = ThreadsOfThisProcess();  // the whole crowd has sent
      b.gather = vu;
      return b;
    });
    const Measurement m = probe(target.Origin(), vu, 3 * vu);
    EXPECT_EQ(target.Ungathered(), 0) << "the crowd was not all in flight within the limit";
    EXPECT_EQ(m.errorRate, 0.0);
    EXPECT_EQ(m.completedRequests, 3 * vu);
    EXPECT_EQ(target.Requests(), 3 * vu);
    EXPECT_EQ(target.PeakInFlight(), vu);
    EXPECT_EQ(target.Connections(), vu);
    EXPECT_GT(threads.load(), 0);
    EXPECT_LT(threads.load(), 16);
  }
}

TEST(Probe, MeasurementJSONTypes) {
  Measurement m;
  m.virtualUsers = 5;
  m.completedRequests = 0;
  m.wallClockMs = 12;
  m.p50Ms = 2000.0;
  m.p95Ms = 2000.0;
  m.p99Ms = 2000.0;
  m.errorRate = 1.0;
  const JsonMap j = m.toJSON();
  ASSERT_EQ(j.size(), 8u);
  for (const char* key : {"virtualUsers", "completedRequests", "wallClockMs", "cpuPercent"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(j.at(key).is_number_integer());
  }
  for (const char* key : {"p50Ms", "p95Ms", "p99Ms", "errorRate"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(j.at(key).is_number_float());
  }
  EXPECT_EQ(j.at("cpuPercent"), -1);
  EXPECT_EQ(j.dump(),
            R"({"completedRequests":0,"cpuPercent":-1,"errorRate":1.0,"p50Ms":2000.0,)"
            R"("p95Ms":2000.0,"p99Ms":2000.0,"virtualUsers":5,"wallClockMs":12})");
}

// Restricts the calling thread to its first allowed processor while alive.
class OnOneProcessor {
 public:
  OnOneProcessor() {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof all_, &all_) != 0 || CPU_COUNT(&all_) < 2) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &all_)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    narrowed_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneProcessor() {
    if (narrowed_) sched_setaffinity(0, sizeof all_, &all_);
  }
  bool Narrowed() const { return narrowed_; }
  int Before() const { return CPU_COUNT(&all_); }

 private:
  cpu_set_t all_;
  bool narrowed_ = false;
};

TEST(ProbeLoops, FollowTheProcessorsThisProcessMayUse) {
  int64_t narrowed = 0, before = 0;
  {
    OnOneProcessor pinned;
    if (!pinned.Narrowed()) GTEST_SKIP() << "needs two processors in the affinity mask";
    before = pinned.Before();
    narrowed = probeLoops(1000);
  }
  EXPECT_EQ(narrowed, 1);
  EXPECT_EQ(probeLoops(1000), std::min<int64_t>(before, 4));
  EXPECT_EQ(probeLoops(127), 1);  // under two shards of users: one loop whatever the cores
  EXPECT_EQ(probeLoops(0), 1);
}

TEST(Percentile, IndexIsTruncatedWithoutInterpolation) {
  struct Case {
    size_t n;
    size_t p50, p95, p99;
  } cases[] = {
      {20, 9, 18, 18},       {100, 49, 94, 98},        {400, 199, 379, 395},
      {1000, 499, 949, 989}, {2000, 999, 1899, 1979}, {4000, 1999, 3799, 3959},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<double> values(c.n);
    for (size_t i = 0; i < c.n; ++i) values[i] = static_cast<double>(i);
    EXPECT_EQ(percentile(values, 0.5), static_cast<double>(c.p50));
    EXPECT_EQ(percentile(values, 0.95), static_cast<double>(c.p95));
    EXPECT_EQ(percentile(values, 0.99), static_cast<double>(c.p99));
  }
  EXPECT_EQ(percentile({}, 0.5), 0.0);
  EXPECT_EQ(percentile({7.5}, 0.99), 7.5);
}

TEST(Max, LargerOfTwo) {
  EXPECT_EQ(max(0, 1), 1);
  EXPECT_EQ(max(20, 1), 20);
  EXPECT_EQ(max(-4, -9), -4);
}

}  // namespace
}  // namespace kestrova::localrun
