// Tests of the load probe against loopback targets, each run on every loop
// this system has, and of the arithmetic behind a measurement.
#include "internal/localrun/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/localrun/probe_internal.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/raw_server.h"
#include "internal/testutil/target_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/test_ca.h"

namespace kestrova::localrun {
namespace {

using crowd::LoopKind;
using testutil::Behaviour;
using testutil::RawServer;
using testutil::TargetServer;

// The probe's tests, once for each loop by name ("plain-poll" as
// plain_poll: a test's name has no dashes).
class ProbeLoop : public testing::TestWithParam<LoopKind> {};

INSTANTIATE_TEST_SUITE_P(Loops, ProbeLoop, testing::ValuesIn(AvailableLoops()),
                         [](const testing::TestParamInfo<LoopKind>& info) {
                           std::string name(LoopName(info.param));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

Behaviour Status(int status) {
  Behaviour b;
  b.status = status;
  return b;
}

TEST_P(ProbeLoop, ClampsCrowdAndRequestCount) {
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
    const Measurement m = probeWith(GetParam(), target.Origin(), c.vu, c.total);
    EXPECT_EQ(m.virtualUsers, c.wantUsers);
    EXPECT_EQ(target.Requests(), c.wantRequests);
    EXPECT_EQ(m.completedRequests, c.wantRequests - 1);
    EXPECT_DOUBLE_EQ(m.errorRate, c.wantErrorRate);
    EXPECT_EQ(m.cpuPercent, -1);
  }
}

TEST_P(ProbeLoop, ClientErrorsAreAnswers) {
  TargetServer target(TargetServer::Always(Status(404)));
  const Measurement m = probeWith(GetParam(), target.Origin(), 4, 20);
  EXPECT_EQ(target.Requests(), 20);
  EXPECT_EQ(m.completedRequests, 20);
  EXPECT_EQ(m.errorRate, 0.0);
  EXPECT_LT(m.p99Ms, 2000.0);
}

// Everything that yields no usable answer counts as the failure latency,
// however fast it came.
TEST_P(ProbeLoop, EveryRequestFails) {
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
    const Measurement m = probeWith(GetParam(), c.target, 5, 20);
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

// A server busy elsewhere lets its listen queue (of one) fill up, and the
// system drops the handshakes on top of it, trying each again only after a
// whole second. The probe dials those again itself, so that once the server
// accepts, its users get in within a few tenths of a second of it, as they
// would had its queue been long enough, and every request is answered.
TEST_P(ProbeLoop, HandshakesAFullListenQueueDroppedAreDialledAgain) {
  RawServer server(RawServer::Always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                   {.backlog = 0, .acceptAfter = std::chrono::milliseconds(200)});
  const Measurement m = probeWith(GetParam(), server.Origin(), 20, 20);
  EXPECT_EQ(m.completedRequests, 20);
  EXPECT_EQ(server.Heads().size(), 20u);
  EXPECT_GE(m.p50Ms, 150.0) << "the users did not wait for the server to accept";
  // Index 18 of 20: all but the slowest; the system's own retry would have
  // kept most of them past a second.
  EXPECT_LT(m.p99Ms, 800.0) << "dropped handshakes waited for the system's retry";
}

// Each answer closes its connection, so the dropped request is on a fresh
// connection and no client would send it again.
TEST_P(ProbeLoop, OneDroppedRequestOutOfTwenty) {
  TargetServer target([](int64_t n) {
    Behaviour b;
    b.keepAlive = false;
    b.drop = n == 7;
    return b;
  });
  const Measurement m = probeWith(GetParam(), target.Origin(), 4, 20);
  EXPECT_EQ(target.Requests(), 20);
  EXPECT_EQ(m.completedRequests, 19);
  EXPECT_DOUBLE_EQ(m.errorRate, 0.05);
  // Index 18 of 20 is the largest measured time, below the failure latency.
  EXPECT_LT(m.p95Ms, 2000.0);
  EXPECT_EQ(m.p95Ms, m.p99Ms);
  EXPECT_LE(m.p50Ms, m.p95Ms);
}

TEST_P(ProbeLoop, HeadersLaterThanTheLimitAreNoAnswer) {
  Behaviour slow;
  slow.delayMs = 2500;
  TargetServer target(TargetServer::Always(slow));
  const Measurement m = probeWith(GetParam(), target.Origin(), 2, 2);
  EXPECT_EQ(m.completedRequests, 0);
  EXPECT_EQ(m.errorRate, 1.0);
  EXPECT_EQ(m.p50Ms, 2000.0);
  EXPECT_EQ(m.p99Ms, 2000.0);
}

// The headers came in time; the body never ends. The request counts by its
// status, with the time it took until the limit cut it off.
TEST_P(ProbeLoop, BodyCutByTheLimitCountsByStatus) {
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
    const Measurement m = probeWith(GetParam(), target.Origin(), 1, 1);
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
TEST_P(ProbeLoop, WholeCrowdIsInFlightAtOnceOverKeptConnections) {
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
    const Measurement m = probeWith(GetParam(), target.Origin(), vu, 3 * vu);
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

// Each request is a plain GET with no headers of the program's own: what
// curl sends, whichever loop sends it. Credentials written in the target
// go as Basic authorization, decoded, also after a redirect to the same
// origin that names none.
TEST_P(ProbeLoop, SendsAPlainGet) {
  RawServer server([](int64_t, const std::string& line) {
    if (line == "GET /moved HTTP/1.1")
      return RawServer::Answer{"HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n"};
    return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  const std::string usPass = "Authorization: Basic dXNAZXI6cDpzcw==\r\n";  // "us@er:p:ss"
  struct Case {
    std::string target;
    std::vector<std::string> lines;  // of one request, through its redirects
    std::string authorization;
  } cases[] = {
      {"http://" + hostPort + "/", {"GET / HTTP/1.1"}, ""},
      {"http://" + hostPort, {"GET / HTTP/1.1"}, ""},
      {"http://" + hostPort + "/a/./b/../c?x=1&y=%20#part", {"GET /a/c?x=1&y=%20 HTTP/1.1"}, ""},
      {"http://us%40er:p%3Ass@" + hostPort + "/", {"GET / HTTP/1.1"}, usPass},
      {"http://us%40er:p%3Ass@" + hostPort + "/moved",
       {"GET /moved HTTP/1.1", "GET /there HTTP/1.1"}, usPass},
      {"http://user@" + hostPort + "/", {"GET / HTTP/1.1"}, "Authorization: Basic dXNlcjo=\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = server.Heads().size();
    const Measurement m = probeWith(GetParam(), c.target, 1, 2);
    EXPECT_EQ(m.completedRequests, 2);
    const std::vector<std::string> heads = server.Heads();
    ASSERT_EQ(heads.size(), before + 2 * c.lines.size());
    for (size_t i = before; i < heads.size(); ++i)
      EXPECT_EQ(heads[i], c.lines[(i - before) % c.lines.size()] + "\r\nHost: " + hostPort +
                              "\r\n" + c.authorization + "Accept: */*\r\n\r\n");
  }
}

// Every way an answer can end, and answers that never properly begin.
TEST_P(ProbeLoop, ReadsEveryFramingOfAnAnswer) {
  const std::string big(110 * 1024, 'x');
  struct Case {
    std::string name;
    RawServer::Plan plan;
    int64_t wantCompleted;  // of 6 requests
  } cases[] = {
      {"content length", RawServer::Always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), 6},
      {"chunked", RawServer::Always("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), 6},
      {"until the end of the stream",
       RawServer::Always("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length given", true), 6},
      {"HTTP/1.0", RawServer::Always("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true), 6},
      {"no content", RawServer::Always("HTTP/1.1 204 No Content\r\n\r\n"), 6},
      {"an interim answer first",
       RawServer::Always("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), 6},
      {"server error, chunked",
       RawServer::Always("HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbusy\r\n0\r\n\r\n"), 0},
      {"not HTTP", RawServer::Always("SSH-2.0-OpenSSH_9.2\r\n\r\n", true), 0},
      {"headers past 100 KiB", RawServer::Always("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", true), 0},
      {"body cut short", RawServer::Always("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.plan);
    const Measurement m = probeWith(GetParam(), server.Origin(), 2, 6);
    EXPECT_EQ(server.Heads().size(), 6u);
    EXPECT_EQ(m.completedRequests, c.wantCompleted);
    EXPECT_DOUBLE_EQ(m.errorRate, 1.0 - static_cast<double>(c.wantCompleted) / 6);
    EXPECT_LT(m.wallClockMs, 2000);  // none of them waited for the limit
  }
}

// A server may close a kept connection while it is idle, without saying so.
// The request that finds it closed goes again on a fresh connection.
TEST_P(ProbeLoop, KeptConnectionClosedByTheServerIsNoError) {
  // curl sends such a request again when the connection reads as closed,
  // but not always when the server's reset comes first: a request in a few
  // hundred fails on a loaded machine.
  if (GetParam() == LoopKind::kPortable) GTEST_SKIP() << "curl's loops do not always send the request again";
  RawServer server(RawServer::Always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true));
  const Measurement m = probeWith(GetParam(), server.Origin(), 3, 30);
  EXPECT_EQ(m.completedRequests, 30);
  EXPECT_EQ(m.errorRate, 0.0);
}

// A redirect is followed on the target's origin only (scheme, host and port
// alike), at most ten in a row. One to anywhere else is the answer it is,
// counted by its status, and the other address never hears from the crowd:
// an app in a container must not be able to aim the user's crowd at a
// service that only the user's computer can reach.
TEST_P(ProbeLoop, FollowsRedirectsOnTheTargetsOriginOnly) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto redirect = [](int status, const std::string& to) {
    return RawServer::Answer{"HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + to +
                             "\r\nContent-Length: 0\r\n\r\n"};
  };
  RawServer elsewhere(RawServer::Always(ok));
  const std::string other = std::to_string(elsewhere.Port());
  std::atomic<int> port{0};  // the target's own, known once it listens
  RawServer target([&](int64_t, const std::string& line) {
    const std::string self = std::to_string(port.load());
    const std::string path = line.substr(4, line.rfind(' ') - 4);
    if (path == "/") return redirect(302, "/next?from=1");
    if (path == "/absolute") return redirect(301, "http://127.0.0.1:" + self + "/next?from=1");
    if (path == "/reboot") return redirect(307, "http://localhost:" + other + "/admin/reboot?now=1");
    if (path == "/port") return redirect(308, "http://127.0.0.1:" + other + "/");
    if (path == "/host") return redirect(302, "http://localhost:" + self + "/next?from=1");
    if (path == "/scheme") return redirect(303, "https://127.0.0.1:" + self + "/next");
    if (path == "/hop") return redirect(302, "/reboot");
    if (path == "/loop") return redirect(302, "/loop");
    return RawServer::Answer{ok};
  });
  port = target.Port();
  struct Case {
    std::string path;
    int64_t wantCompleted;  // of 4 requests
    size_t wantAtTarget;    // requests the target received
  } cases[] = {
      {"", 4, 8},
      {"absolute", 4, 8},
      {"reboot", 4, 4},  // another host
      {"port", 4, 4},    // another port
      {"host", 4, 4},    // another name for the same server is another origin
      {"scheme", 4, 4},
      {"hop", 4, 8},     // on the origin first, then away
      {"loop", 0, 4 * 11},  // ten redirects are followed, the eleventh is no answer
  };
  size_t seenTarget = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("/" + c.path);
    const Measurement m = probeWith(GetParam(), target.Origin() + c.path, 2, 4);
    EXPECT_EQ(m.completedRequests, c.wantCompleted);
    EXPECT_DOUBLE_EQ(m.errorRate, 1.0 - static_cast<double>(c.wantCompleted) / 4);
    EXPECT_EQ(target.Heads().size() - seenTarget, c.wantAtTarget);
    seenTarget = target.Heads().size();
  }
  EXPECT_EQ(elsewhere.Heads().size(), 0u);
  const std::vector<std::string> heads = target.Heads();
  EXPECT_EQ(std::count_if(heads.begin(), heads.end(),
                          [](const std::string& h) { return h.rfind("GET /next?from=1 ", 0) == 0; }),
            8);
}

// An https target is measured as a plain one is, its certificate checked
// against the authorities that the user names as curl's command line reads
// them. A target whose certificate does not check out gets no request.
TEST_P(ProbeLoop, MeasuresAnHttpsTargetWithItsCertificateChecked) {
  if (GetParam() != LoopKind::kPortable) GTEST_SKIP() << "the plain loop carries http alone";
  testutil::TempDir dir;
  const testutil::TestCA ca(dir.Path());
  const auto ok = [](const testutil::Received&) { return testutil::Reply{200, "ok"}; };
  testutil::LoopbackServer good(ok, ca.Issue("good", {"127.0.0.1"}));
  testutil::LoopbackServer wrongHost(ok, ca.Issue("other", {"elsewhere.test"}));
  testutil::LoopbackServer selfSigned(ok, ca.SelfSigned("self", {"127.0.0.1"}));
  const std::string trusted = ca.Certificate().string();
  const std::string unrelated = (dir.Path() / "self.pem").string();  // vouches for no one else
  struct Case {
    std::string name;
    testutil::LoopbackServer* server;
    std::optional<std::string> bundle, certFile;  // CURL_CA_BUNDLE, SSL_CERT_FILE
    int64_t wantCompleted;                       // of 4
  } cases[] = {
      {"trusted through CURL_CA_BUNDLE", &good, trusted, std::nullopt, 4},
      {"trusted through SSL_CERT_FILE", &good, std::nullopt, trusted, 4},
      {"CURL_CA_BUNDLE goes first", &good, trusted, unrelated, 4},
      {"the system's authorities alone", &good, std::nullopt, std::nullopt, 0},
      {"another host's certificate", &wrongHost, trusted, std::nullopt, 0},
      {"self-signed", &selfSigned, trusted, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedEnv bundle("CURL_CA_BUNDLE", c.bundle), certFile("SSL_CERT_FILE", c.certFile);
    const size_t before = c.server->Requests().size();
    const Measurement m = probeWith(GetParam(), c.server->Origin() + "/", 2, 4);
    EXPECT_EQ(m.completedRequests, c.wantCompleted);
    EXPECT_DOUBLE_EQ(m.errorRate, 1.0 - static_cast<double>(c.wantCompleted) / 4);
    EXPECT_EQ(c.server->Requests().size() - before, static_cast<size_t>(c.wantCompleted));
  }
}

// A stop request ends the crowd with its requests in flight: the probe of a
// million requests returns, and no user sends another one.
TEST_P(ProbeLoop, StopEndsTheCrowdAtOnce) {
  TargetServer target(TargetServer::Always({.delayMs = 1500}));
  StopRequest stop;
  constexpr int64_t kUsers = 20;
  std::thread requester([&] {
    // Every user has its first request out; bounded, in case none ever is.
    testutil::Eventually([&] { return target.Requests() >= kUsers; }, std::chrono::seconds(30));
    stop.Request();
  });
  probeWith(GetParam(), target.Origin(), kUsers, 1'000'000, &stop);
  requester.join();
  // Those in flight at the stop, and at most one more round should the stop
  // have come late, when the first answers were already back.
  EXPECT_GE(target.Requests(), kUsers);
  EXPECT_LE(target.Requests(), 2 * kUsers);
}

TEST(MeasurementToJSON, MeasurementJSONTypes) {
  Measurement m;
  m.virtualUsers = 5;
  m.completedRequests = 0;
  m.wallClockMs = 12;
  m.p50Ms = 2000.0;
  m.p95Ms = 2000.0;
  m.p99Ms = 2000.0;
  m.errorRate = 1.0;
  const SortedJson j = m.toJSON();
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

// Linux has every loop, best for http first, so that each runs the cases
// above by name: a build that lost one would drop its cases silently.
TEST(ProbeLoops, LinuxHasEveryLoopInTheOrderOfPreference) {
#if defined(__linux__)
  const std::vector<LoopKind> want = {LoopKind::kPlain, LoopKind::kPlainPoll, LoopKind::kPortable};
  EXPECT_EQ(AvailableLoops(), want);
#endif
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
  EXPECT_EQ(probeLoops(127), 1);  // under two loops' worth of users: one loop whatever the cores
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

TEST(MaxOf, LargerOfTwo) {
  EXPECT_EQ(maxOf(0, 1), 1);
  EXPECT_EQ(maxOf(20, 1), 20);
  EXPECT_EQ(maxOf(-4, -9), -4);
}

}  // namespace
}  // namespace kestrova::localrun
