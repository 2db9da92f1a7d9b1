// The target's timing is what a benchmark reads to blame the client or the
// server for a slow step, so a wrong sign or a lost sample misleads it.
#include "internal/testutil/target_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testutil {
namespace {

// A blocking client connection whose every read gives up after five seconds.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `count` requests in one write, so more than one may arrive at once.
  bool Send(int count = 1) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    return ok_ && send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  // Reads answers until `count` whole ones (of the target's "ok" body) came.
  bool Read(int count = 1) {
    const std::string one = "\r\n\r\nok";
    while (ok_) {
      int whole = 0;
      for (size_t at = got_.find(one); at != std::string::npos; at = got_.find(one, at + 1)) ++whole;
      if (whole >= count) {
        got_.clear();
        return true;
      }
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Case {
  const char* name;
  int connections;
  int requests;      // per connection, one at a time
  int openGapMs;     // between one connection's first answer and the next connection
  int pauseMs;       // between an answer and the next request on its connection
  double spreadAtLeastMs;
};

TEST(Timings, SpreadAndTurnaroundFollowTheClient) {
  const Case cases[] = {
      {"one connection, slow to come back", 1, 3, 0, 40, 0},
      {"connections opened one by one", 3, 1, 40, 0, 80},
      {"both", 2, 3, 30, 25, 30},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TargetServer server(TargetServer::Always({}), {.timing = true});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < k.connections; ++i) {
      if (i > 0) SleepMs(k.openGapMs);
      clients.push_back(std::make_unique<Client>(server.Port()));
      ASSERT_TRUE(clients.back()->Send());
      ASSERT_TRUE(clients.back()->Read());
    }
    for (int r = 1; r < k.requests; ++r) {
      for (auto& c : clients) {
        SleepMs(k.pauseMs);
        ASSERT_TRUE(c->Send());
        ASSERT_TRUE(c->Read());
      }
    }
    const Timing t = server.Timings();
    EXPECT_EQ(t.connections, k.connections);
    EXPECT_GE(t.firstArrivalSpreadMs, k.spreadAtLeastMs);
    EXPECT_LT(t.firstArrivalSpreadMs, k.spreadAtLeastMs + 2000);
    EXPECT_EQ(t.turnarounds, static_cast<int64_t>(k.connections) * (k.requests - 1));
    if (k.requests > 1) {
      // the client's pause, never less, and a slow machine's lag at most
      EXPECT_GE(t.turnaroundP50Ms, k.pauseMs * 0.99);
      EXPECT_GE(t.turnaroundMaxMs, t.turnaroundP99Ms);
      EXPECT_GE(t.turnaroundP99Ms, t.turnaroundP50Ms);
      EXPECT_LT(t.turnaroundMaxMs, k.pauseMs + 2000);
    }
  }
}

TEST(Timings, PipelinedRequestCountsAsNoDelay) {
  TargetServer server(TargetServer::Always({}), {.timing = true});
  Client c(server.Port());
  ASSERT_TRUE(c.Send(2));
  ASSERT_TRUE(c.Read(2));
  const Timing t = server.Timings();
  EXPECT_EQ(t.turnarounds, 1);
  EXPECT_LT(t.turnaroundMaxMs, 1.0);  // it was there before the answer: no wrap-around
}

TEST(Timings, OffUnlessAskedFor) {
  TargetServer server(TargetServer::Always({}));
  Client c(server.Port());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.Send() && c.Read());
  const Timing t = server.Timings();
  EXPECT_EQ(t.connections, 0);
  EXPECT_EQ(t.turnarounds, 0);
  EXPECT_EQ(server.Requests(), 2);
}

}  // namespace
}  // namespace kestrova::testutil
