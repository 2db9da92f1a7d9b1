// Sockets on Linux and the other POSIX systems; the system's event set is
// epoll, so on Linux only, and the poll set runs on poll(2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/platform/sockets_system.h"

namespace kestrova::platform {
namespace {

// Undoes the widening to Socket: kNoSocket, all bits set, comes back as -1, which system calls
// reject with EBADF.
int fd(Socket s) { return static_cast<int>(s); }

// Port 0 leaves the choice to the system when the address is bound. Address and port both go in
// network byte order.
sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A socket with close-on-exec set (and, with `nonBlocking`, O_NONBLOCK), in
// the one call where the system can.
int cloexecSocket(int family, int type, int protocol, bool nonBlocking = false) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  // Setting the flags as the socket is made leaves no moment in which another thread's fork and
  // exec could inherit it.
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
#else
  const int s = ::socket(family, type, protocol);
  if (s < 0) return s;
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  if (nonBlocking && ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(s);
    return -1;
  }
  return s;
#endif
}

}  // namespace

bool StartSockets() { return true; }

void RaiseOpenFileLimit(int64_t sockets) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // The caller's own descriptors, and a few of the libraries', come on top.
  const rlim_t need = static_cast<rlim_t>(std::max<int64_t>(sockets, 0)) + 64;
  // A soft limit already at the hard one cannot go further. Otherwise it goes all the way up, not
  // just to `need`: 1000 sockets need 1064, so a soft limit of 1024 under a hard one of 4096
  // becomes 4096.
  if (lim.rlim_cur >= need || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

Ready WaitSocket(Socket sock, bool write, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(sock), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r = 0;
  do {
    // poll takes an int and reads a negative timeout as forever, so a limit of -5 ms becomes 0, a
    // check without waiting.
    r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT32_MAX)));
  } while (r < 0 && errno == EINTR);
  // Errors and hang-ups count as Yes too, since poll reports them unasked; the read or write that
  // follows then tells what happened.
  return r > 0 ? Ready::Yes : r == 0 ? Ready::No : Ready::Failed;
}

std::int64_t ReadSocket(Socket sock, char* data, size_t n) {
  ssize_t got = 0;
  // Only an interruption is retried; any other failure leaves its errno for WouldBlock to look at.
  do got = ::recv(static_cast<int>(sock), data, n, 0);
  while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t WriteSocket(Socket sock, const char* data, size_t n) {
  ssize_t put = 0;
  // MSG_NOSIGNAL turns the SIGPIPE of a peer that has gone into a plain EPIPE error.
  do put = ::send(static_cast<int>(sock), data, n, MSG_NOSIGNAL);
  while (put < 0 && errno == EINTR);
  return put;
}

void CloseSocket(Socket sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
  ::close(static_cast<int>(sock));
}

void EndSocket(Socket sock) { ::shutdown(static_cast<int>(sock), SHUT_RDWR); }

bool WriteAll(Socket sock, const char* data, size_t n) {
  while (n > 0) {
    const std::int64_t put = WriteSocket(sock, data, n);
    // The socket may take only part: of 10 bytes with 4 taken, the next round sends 6 from data +
    // 4. A count of 0 ends the loop as a failure, since repeating it might never get further.
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void SetListenerOptions(Socket sock) {
  const int yes = 1;
  setsockopt(fd(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::shared_ptr<Listener> Listener::Open() {
  const int s = cloexecSocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return nullptr;
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  // Bound with port 0, the address still lacks the real port until getsockname writes it back into
  // `addr`.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return nullptr;
  }
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<Listener>(new Listener(static_cast<Socket>(s), ntohs(addr.sin_port)));
}

// The descriptor is closed here and not in Stop(), so its number stays taken while any owner might
// still call Accept().
Listener::~Listener() { ::close(fd(socket_.load())); }

Socket Listener::Accept() {
  for (;;) {
#if defined(__linux__)
    const int c = ::accept4(fd(socket_.load()), nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int c = ::accept(fd(socket_.load()), nullptr, nullptr);
    if (c >= 0) ::fcntl(c, F_SETFD, FD_CLOEXEC);
#endif
    // A signal is no reason to give up, but the error that accept gives after Stop() is not EINTR,
    // so it leaves the loop.
    if (c < 0 && errno == EINTR) continue;
    return c < 0 ? kNoSocket : static_cast<Socket>(c);
  }
}

// Closing the descriptor would not wake a thread blocked in accept() on
// Linux; shutting the listener down does, and makes any later accept() fail.
void Listener::Stop() { (void)::shutdown(fd(socket_.load()), SHUT_RDWR); }

Socket ConnectLoopback(uint16_t port) {
  const int s = cloexecSocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return kNoSocket;
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

// `sock` is written only for Done and InProgress, and then belongs to the caller; in the other
// cases nothing is left open.
Connecting StartConnect(const PeerAddress& peer, Socket& sock) {
  const int s = cloexecSocket(peer.family, SOCK_STREAM, 0, true);
  if (s < 0) return Connecting::NoSocket;
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int r = ::connect(s, reinterpret_cast<const sockaddr*>(peer.bytes.data()), peer.size);
  // A non-blocking connect that cannot finish at once reports EINPROGRESS, which is the normal
  // course here and not a failure.
  if (r != 0 && errno != EINPROGRESS) {
    ::close(s);
    return Connecting::Refused;
  }
  sock = static_cast<Socket>(s);
  return r == 0 ? Connecting::Done : Connecting::InProgress;
}

int ConnectResult(Socket sock) {
  int err = 0;
  socklen_t len = sizeof err;
  // When the query itself fails, its errno stands in for the outcome, so 0 still means only that
  // no error was found.
  if (getsockopt(fd(sock), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool HandshakeBack(Socket sock) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd(sock), reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  // ENOTCONN fits both a handshake under way and one that failed; a pending socket error tells the
  // second from the first.
  return errno != ENOTCONN || ConnectResult(sock) != 0;
}

void ReleaseSocket(Socket sock) { ::close(fd(sock)); }

// errno belongs to the thread and later calls may overwrite it, so ask right after the read or
// write. POSIX lets the two codes differ.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int PollSockets(pollfd* entries, size_t n, int timeoutMs) {
  const int r = ::poll(entries, static_cast<nfds_t>(n), timeoutMs);
  // An interruption looks like a timeout to the caller; other errors stay negative.
  return r < 0 && errno == EINTR ? 0 : r;
}

#if defined(__linux__)

namespace {

uint32_t toEpoll(uint32_t events) {
  uint32_t e = 0;
  // EPOLLRDHUP has to be asked for, whereas EPOLLERR and EPOLLHUP are reported regardless. Without
  // EPOLLET the set stays level-triggered.
  if (events & kCanRead) e |= EPOLLIN | EPOLLRDHUP;
  if (events & kCanWrite) e |= EPOLLOUT;
  return e;
}

uint32_t fromEpoll(uint32_t e) {
  uint32_t events = 0;
  if (e & EPOLLIN) events |= kCanRead;
  if (e & EPOLLOUT) events |= kCanWrite;
  if (e & EPOLLERR) events |= kSocketError;
  if (e & EPOLLHUP) events |= kHungUp;
  if (e & EPOLLRDHUP) events |= kPeerClosed;
  return events;
}

// Owns the epoll descriptor and closes it when destroyed. The kernel keeps the list of sockets, so
// the only other state is a buffer for Wait, which suits the single waiting thread.
class EpollSet final : public EventSet::Impl {
 public:
  explicit EpollSet(int ep) : ep_(ep) {}
  ~EpollSet() override { ::close(ep_); }
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;

  bool Add(Socket sock, uint32_t events, uint64_t data) override {
    if (control(EPOLL_CTL_ADD, sock, events, data) == 0) return true;
    // EEXIST means the number is already registered, so its events and value are replaced instead.
    return errno == EEXIST && control(EPOLL_CTL_MOD, sock, events, data) == 0;
  }

  bool Modify(Socket sock, uint32_t events, uint64_t data) override {
    if (control(EPOLL_CTL_MOD, sock, events, data) == 0) return true;
    // ENOENT means the kernel no longer has this socket, as after a close that dropped it, so it
    // is added afresh.
    return errno == ENOENT && control(EPOLL_CTL_ADD, sock, events, data) == 0;
  }

  void Remove(Socket sock) override { epoll_ctl(ep_, EPOLL_CTL_DEL, fd(sock), nullptr); }

  int Wait(std::vector<SocketEvent>& out, int timeoutMs) override {
    const size_t room = out.size();
    // The buffer only grows; `room` still caps what epoll_wait may return, so the writes into
    // `out` stay within its size.
    if (buffer_.size() < room) buffer_.resize(room);
    const int n = epoll_wait(ep_, buffer_.data(), static_cast<int>(room), timeoutMs);
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = buffer_[static_cast<size_t>(i)];
      out[static_cast<size_t>(i)] = {ev.data.u64, fromEpoll(ev.events)};
    }
    // On an error, interruption included, the loop above has not run and the caller sees 0 events.
    return n < 0 ? 0 : n;
  }

 private:
  int control(int op, Socket sock, uint32_t events, uint64_t data) {
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = data;
    return epoll_ctl(ep_, op, fd(sock), &ev);
  }

  int ep_;
  std::vector<epoll_event> buffer_;  // the system's events, before they are read out
};

}  // namespace

bool SystemSetAvailable() { return true; }

// A null result leaves the EventSet not Ok().
std::unique_ptr<EventSet::Impl> OpenSystemSet() {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return nullptr;
  return std::make_unique<EpollSet>(ep);
}

#else  // no epoll: the poll set alone

bool SystemSetAvailable() { return false; }
std::unique_ptr<EventSet::Impl> OpenSystemSet() { return nullptr; }

#endif

}  // namespace kestrova::platform
