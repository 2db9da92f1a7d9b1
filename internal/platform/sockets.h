// Sockets behind the platform seam: connected streams, loopback TCP, name
// lookups and event sets for many sockets.
//
// sockets_posix.cpp is built on Linux and the other POSIX systems,
// sockets_windows.cpp on Windows, and sockets_common.cpp on both: name
// lookups and the poll set, over a shim each system file gives
// (sockets_system.h). Nothing outside this folder includes a system socket
// header.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET on
// Windows.
using Socket = std::uintptr_t;
// No socket: -1 as a descriptor, INVALID_SOCKET on Windows, both all bits set.
inline constexpr Socket kNoSocket = ~Socket{0};

// Starts the system's sockets once for the process (Winsock on Windows);
// nothing to do elsewhere. False when they cannot be used at all.
bool StartSockets();

// Each open socket costs a descriptor on POSIX: raises this process's limit
// of open files, as far as the hard limit allows, when `sockets` more would
// not fit. Windows has no such limit on sockets.
void RaiseOpenFileLimit(int64_t sockets);

// --- Connected streams ---

enum class Ready { Yes, No, Failed };

// Waits up to `limit` until `sock` has something to read (data or the
// peer's end) or, with `write`, room to write.
Ready WaitSocket(Socket sock, bool write, std::chrono::milliseconds limit);
// What has arrived on `sock`, up to `n` bytes into `data`: the count, 0 at
// the peer's end, -1 on an error. Does not wait once WaitSocket said Yes.
std::int64_t ReadSocket(Socket sock, char* data, size_t n);
// Writes up to `n` bytes: the count, or -1 on an error. A peer that has
// gone is an error, never a signal that ends the process.
std::int64_t WriteSocket(Socket sock, const char* data, size_t n);
// Ends both directions of `sock` and closes it.
void CloseSocket(Socket sock);
// Ends both directions of `sock` from any thread, without closing it: a
// wait on it elsewhere returns, and its owner closes it.
void EndSocket(Socket sock);

// Writes all of `n` bytes to a blocking socket; false when the connection
// fails first.
bool WriteAll(Socket sock, const char* data, size_t n);

// --- Loopback TCP ---

// The options of a listening socket, set before it binds, that keep its
// port to this process: on Windows exclusive use of the address (no other
// socket may bind it, not even with SO_REUSEADDR); elsewhere SO_REUSEADDR
// alone, so that a restart can bind over connections in TIME_WAIT, and
// without SO_REUSEPORT no other process can share the port.
void SetListenerOptions(Socket sock);

// A listener on 127.0.0.1 at a port the system chose, shared between the
// thread that accepts and the one that may give up on it: Stop() may run
// while Accept() blocks, and makes a blocked or later Accept() fail. Where
// the system allows it (POSIX), the socket number is released only when the
// last owner lets go, so it cannot be reused under a thread about to accept.
class Listener {
 public:
  static std::shared_ptr<Listener> Open();  // nullptr when it cannot be opened
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  Socket Accept();  // kNoSocket when accepting fails or after Stop()
  void Stop();

 private:
  Listener(Socket socket, uint16_t port) : socket_(socket), port_(port) {}
  std::atomic<Socket> socket_;
  uint16_t port_;
};

// A blocking connection to 127.0.0.1:`port`; kNoSocket when it fails.
Socket ConnectLoopback(uint16_t port);

// --- Name lookups ---

// One address of a stream peer, as the system's resolver gave it.
struct PeerAddress {
  std::array<unsigned char, 128> bytes{};  // the system's socket address
  uint32_t size = 0;
  int family = 0;
  bool ipv6 = false;
  std::string text;  // numeric, without brackets: "127.0.0.1", "::1"
};

// Whether `host` is an address written out (an IP literal, without
// brackets), which needs no lookup.
bool IsNumericHost(const std::string& host);

// The addresses that `host` (a name or a literal without brackets) has for
// TCP to `port`, in the resolver's order; empty when it has none.
std::vector<PeerAddress> ResolveStream(const std::string& host, const std::string& port);

// --- Many sockets at once, for a crowd's event loop ---

// Non-blocking, close-on-exec, Nagle off (a request goes in one write
// anyway), connecting to `peer`.
enum class Connecting {
  Done,        // connected at once (loopback often is)
  InProgress,  // wait for the socket to be writable, then ask ConnectResult
  Refused,     // this address cannot be reached: another may be
  NoSocket,    // no socket to be had (out of descriptors): no address helps
};
Connecting StartConnect(const PeerAddress& peer, Socket& sock);
// The outcome of a connection that was InProgress: 0 when it is up, else
// the system's error.
int ConnectResult(Socket sock);
// Whether a connection that was InProgress has its handshake back (up, or
// failed), where the event set may not have said so yet; false while it is
// still waiting for the peer.
bool HandshakeBack(Socket sock);

// Closes `sock` at once, without ending its directions first: for a
// crowd's connections, where the close is the end.
void ReleaseSocket(Socket sock);

// Whether the latest ReadSocket or WriteSocket of this thread failed only
// because a non-blocking socket had nothing to give or no room to take.
bool WouldBlock();

// What an event set reports, and what it is asked to watch for.
inline constexpr uint32_t kCanRead = 1u << 0;
inline constexpr uint32_t kCanWrite = 1u << 1;
inline constexpr uint32_t kSocketError = 1u << 2;
inline constexpr uint32_t kHungUp = 1u << 3;      // both directions ended
inline constexpr uint32_t kPeerClosed = 1u << 4;  // the peer's end arrived

struct SocketEvent {
  uint64_t data = 0;  // as given to Add or Modify
  uint32_t events = 0;
};

// A level-triggered set of sockets that one thread waits on, told apart by
// a 64-bit value of the caller's. Two kinds, chosen when the set is made:
// the system's own set that scales to thousands of sockets (epoll, Linux
// only), and one on poll(2) or WSAPoll, which every system has and which
// costs a pass over all of its sockets per wait. Available() says whether
// this system has a kind; a set of a kind it lacks is not Ok() and every
// call fails.
//
// Remove a socket before closing it: the system's set drops a closed
// socket by itself, a poll set cannot tell, and would report the number
// (as invalid, or as whatever socket takes it next) until it is removed.
class EventSet {
 public:
  enum class Kind {
    kSystem,  // epoll where the system has it
    kPoll,    // poll(2) on POSIX, WSAPoll on Windows: everywhere
  };
  class Impl;  // a kind's workings, inside this folder

  static bool Available(Kind kind = Kind::kSystem);
  explicit EventSet(Kind kind = Kind::kSystem);
  ~EventSet();
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;

  bool Ok() const { return impl_ != nullptr; }
  // Add a socket that is not in the set; Modify one that is. Each still
  // does what was meant when the set holds otherwise (a socket number
  // closed and reused behind the caller's back).
  bool Add(Socket sock, uint32_t events, uint64_t data);
  bool Modify(Socket sock, uint32_t events, uint64_t data);
  void Remove(Socket sock);
  // Waits up to `timeoutMs` (-1: until an event) and fills `out` up to its
  // size: the count of events, 0 on a timeout or an interruption.
  int Wait(std::vector<SocketEvent>& out, int timeoutMs);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::platform
