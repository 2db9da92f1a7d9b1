// Tests of the sockets behind the platform seam, on real loopback
// connections.
#include "internal/platform/sockets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/loopback_server.h"

namespace kestrova::platform {
namespace {

// A fingerprint's loopback measurement gives up on a listener while its
// companion may be blocked in Accept(); the companion must still end.
TEST(Listener, StopEndsAWaitingAccept) {
  std::shared_ptr<Listener> listener = Listener::Open();
  ASSERT_TRUE(listener);
  std::atomic<pid_t> tid = 0;
  Socket accepted = 0;
  std::thread waiter([&] {
    tid = gettid();
    accepted = listener->Accept();
  });
  // Let the waiter get into accept() where the system shows it; stopping
  // earlier makes its accept() fail as well, which is the other half.
  while (tid == 0) std::this_thread::yield();
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 1000; ++i) {
    std::string line;
    std::getline(std::ifstream(stat), line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'S') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  listener->Stop();
  waiter.join();

  EXPECT_EQ(accepted, kNoSocket);
}

TEST(Listener, CarriesBytesFromAConnectionToTheAcceptedEnd) {
  std::shared_ptr<Listener> listener = Listener::Open();
  ASSERT_TRUE(listener);
  const Socket client = ConnectLoopback(listener->Port());
  ASSERT_NE(client, kNoSocket);
  const Socket server = listener->Accept();
  ASSERT_NE(server, kNoSocket);
  const std::string sent(200 * 1024, 'k');  // more than one write's worth of buffer
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(client, sent.data(), sent.size()));
    CloseSocket(client);
  });
  std::string got;
  char chunk[4096];
  for (int64_t n; WaitSocket(server, false, std::chrono::seconds(10)) == Ready::Yes &&
                  (n = ReadSocket(server, chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<size_t>(n));
  writer.join();
  CloseSocket(server);
  EXPECT_EQ(got, sent);
}

// A listener that accepts nothing holds a connection or two in its queue
// and drops the handshakes on top of them: those are not back, and the
// system would try them again only after a second.
TEST(Connecting, AHandshakeIsBackOnceTheServerTookIt) {
  std::shared_ptr<Listener> listener = Listener::Open();  // a queue of one
  ASSERT_TRUE(listener);
  const std::vector<PeerAddress> peers = ResolveStream("127.0.0.1", std::to_string(listener->Port()));
  ASSERT_EQ(peers.size(), 1u);
  std::vector<Socket> socks;
  for (int i = 0; i < 6; ++i) {
    Socket s = kNoSocket;
    ASSERT_NE(StartConnect(peers[0], s), Connecting::Refused);
    socks.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int back = 0;
  for (const Socket s : socks) back += HandshakeBack(s) ? 1 : 0;
  EXPECT_TRUE(HandshakeBack(socks.front())) << "the first fits the queue";
  EXPECT_EQ(ConnectResult(socks.back()), 0) << "still waiting is no error";
  EXPECT_FALSE(HandshakeBack(socks.back())) << "the last was dropped";
  EXPECT_GE(back, 1);
  EXPECT_LE(back, 3);
  for (const Socket s : socks) ReleaseSocket(s);
}

TEST(Names, NumericHostsAndLookups) {
  struct Case {
    std::string host;
    bool numeric;
  } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"[::1]", false}, {"localhost", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsNumericHost(c.host), c.numeric);
  }
  const std::vector<PeerAddress> peers = ResolveStream("127.0.0.1", "80");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].text, "127.0.0.1");
  EXPECT_FALSE(peers[0].ipv6);
  EXPECT_TRUE(ResolveStream("name.invalid", "80").empty());
}

// Every event set this system has, each case run on both kinds by name.
class EventSets : public testing::TestWithParam<EventSet::Kind> {};

std::vector<EventSet::Kind> availableSets() {
  std::vector<EventSet::Kind> kinds;
  for (const EventSet::Kind k : {EventSet::Kind::kSystem, EventSet::Kind::kPoll})
    if (EventSet::Available(k)) kinds.push_back(k);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventSets, testing::ValuesIn(availableSets()),
                         [](const testing::TestParamInfo<EventSet::Kind>& info) {
                           return std::string(info.param == EventSet::Kind::kSystem ? "system" : "poll");
                         });

// Linux has both kinds; a build that lost one would skip its cases silently.
TEST(EventSet, LinuxHasBothKinds) {
#if defined(__linux__)
  EXPECT_TRUE(EventSet::Available(EventSet::Kind::kSystem));
#endif
  EXPECT_TRUE(EventSet::Available(EventSet::Kind::kPoll));
}

// Both ends of a loopback connection, closed at the end of the case.
struct Pair {
  std::shared_ptr<Listener> listener = Listener::Open();
  Socket client = listener ? ConnectLoopback(listener->Port()) : kNoSocket;
  Socket server = client != kNoSocket ? listener->Accept() : kNoSocket;
  bool Ok() const { return server != kNoSocket; }
  ~Pair() {
    if (client != kNoSocket) ReleaseSocket(client);
    if (server != kNoSocket) ReleaseSocket(server);
  }
};

// The crowd's way of talking to a server: a non-blocking connection, told
// ready by the event set, a request written and its answer read.
TEST_P(EventSets, DriveANonBlockingExchange) {
  testutil::LoopbackServer server(
      [](const testutil::Received&) { return testutil::Reply{200, "ok"}; });
  const std::vector<PeerAddress> peers = ResolveStream("127.0.0.1", std::to_string(server.Port()));
  ASSERT_EQ(peers.size(), 1u);
  EventSet set(GetParam());
  ASSERT_TRUE(set.Ok());
  Socket sock = kNoSocket;
  const Connecting how = StartConnect(peers[0], sock);
  ASSERT_TRUE(how == Connecting::Done || how == Connecting::InProgress);
  ASSERT_TRUE(set.Add(sock, kCanRead | kCanWrite, 42));
  std::vector<SocketEvent> events(8);
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_EQ(events[0].data, 42u);
  ASSERT_TRUE(events[0].events & kCanWrite);
  EXPECT_EQ(ConnectResult(sock), 0);

  char buffer[4096];
  EXPECT_EQ(ReadSocket(sock, buffer, sizeof buffer), -1);  // nothing yet, and no wait
  EXPECT_TRUE(WouldBlock());
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(WriteSocket(sock, request.data(), request.size()), static_cast<int64_t>(request.size()));
  ASSERT_TRUE(set.Modify(sock, kCanRead, 43));
  std::string answer;
  for (int round = 0; round < 100; ++round) {
    if (set.Wait(events, 10'000) != 1) break;
    EXPECT_EQ(events[0].data, 43u);
    const int64_t n = ReadSocket(sock, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ReleaseSocket(sock);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("ok")) << answer;
}

TEST_P(EventSets, ConnectingToAClosedPortFails) {
  std::shared_ptr<Listener> listener = Listener::Open();
  ASSERT_TRUE(listener);
  const uint16_t port = listener->Port();
  listener.reset();  // nothing listens there now
  const std::vector<PeerAddress> peers = ResolveStream("127.0.0.1", std::to_string(port));
  ASSERT_EQ(peers.size(), 1u);
  Socket sock = kNoSocket;
  const Connecting how = StartConnect(peers[0], sock);
  if (how == Connecting::Refused) return;  // refused at once, as loopback often does
  ASSERT_EQ(how, Connecting::InProgress);
  EventSet set(GetParam());
  ASSERT_TRUE(set.Add(sock, kCanWrite, 1));
  std::vector<SocketEvent> events(1);
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_NE(ConnectResult(sock), 0);
  ReleaseSocket(sock);
}


// The peer's end is reported as something to read, and the read then
// gives 0; a socket with nothing to report is not reported at all.
TEST_P(EventSets, ThePeersEndIsReportedAsReadable) {
  Pair pair;
  ASSERT_TRUE(pair.Ok());
  EventSet set(GetParam());
  ASSERT_TRUE(set.Add(pair.client, kCanRead, 7));
  std::vector<SocketEvent> events(4);
  EXPECT_EQ(set.Wait(events, 50), 0);
  ReleaseSocket(pair.server);
  pair.server = kNoSocket;
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_EQ(events[0].data, 7u);
  EXPECT_TRUE(events[0].events & kCanRead);
  EXPECT_TRUE(events[0].events & kPeerClosed);
  char byte = 0;
  EXPECT_EQ(ReadSocket(pair.client, &byte, 1), 0);
}

// Add of a socket that is there already changes what it watches, and so
// does Modify of one that is not there; Remove ends its reports, and a
// socket that was closed without being removed reports nothing either.
TEST_P(EventSets, AddModifyAndRemoveDoWhatWasMeant) {
  Pair pair;
  ASSERT_TRUE(pair.Ok());
  EventSet set(GetParam());
  std::vector<SocketEvent> events(4);
  ASSERT_TRUE(set.Add(pair.client, kCanRead, 1));
  ASSERT_TRUE(set.Add(pair.client, kCanWrite, 2));  // there already: watches for room instead
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_EQ(events[0].data, 2u);
  EXPECT_TRUE(events[0].events & kCanWrite);
  set.Remove(pair.client);
  EXPECT_EQ(set.Wait(events, 50), 0);
  ASSERT_TRUE(set.Modify(pair.client, kCanWrite, 3));  // not there: comes in
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_EQ(events[0].data, 3u);

  ASSERT_TRUE(set.Add(pair.server, kCanWrite, 4));
  ReleaseSocket(pair.client);
  pair.client = kNoSocket;
  ASSERT_EQ(set.Wait(events, 10'000), 1);  // the server's end, not the closed client
  EXPECT_EQ(events[0].data, 4u);
  set.Remove(pair.server);
  EXPECT_EQ(set.Wait(events, 50), 0);
}

// More sockets ready than a wait has room for: the next waits report the
// others, so that no user of a crowd waits behind busier ones.
TEST_P(EventSets, SocketsBeyondAWaitsRoomAreReportedNext) {
  constexpr int kSockets = 6;
  std::vector<std::unique_ptr<Pair>> pairs;
  EventSet set(GetParam());
  for (int i = 0; i < kSockets; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(pairs.back()->Ok());
    ASSERT_TRUE(set.Add(pairs.back()->client, kCanWrite, static_cast<uint64_t>(i)));
  }
  std::vector<SocketEvent> events(2);
  std::vector<int> seen(kSockets, 0);
  for (int round = 0; round < kSockets / 2; ++round) {
    ASSERT_EQ(set.Wait(events, 10'000), 2);
    for (const SocketEvent& e : events) ++seen[static_cast<size_t>(e.data)];
  }
  EXPECT_EQ(seen, std::vector<int>(kSockets, 1));
}
}  // namespace
}  // namespace kestrova::platform
