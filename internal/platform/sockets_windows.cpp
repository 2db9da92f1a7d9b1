// Sockets on Windows (Winsock 2). The only event set here is the poll set,
// on WSAPoll.
#include <algorithm>
#include <climits>
#include <cstring>

#include "internal/platform/sockets_system.h"

namespace kestrova::platform {
namespace {

SOCKET socketOf(Socket s) { return static_cast<SOCKET>(s); }

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

// Winsock must be started once before the first socket call; it stays up
// for the life of the process.
bool StartSockets() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

void RaiseOpenFileLimit(int64_t) {}

Ready WaitSocket(Socket sock, bool write, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  const int r = WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(limit.count(), 0, INT32_MAX)));
  return r > 0 ? Ready::Yes : r == 0 ? Ready::No : Ready::Failed;
}

std::int64_t ReadSocket(Socket sock, char* data, size_t n) {
  const int got = recv(static_cast<SOCKET>(sock), data, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

// Windows sends no signal for a peer that has gone; send fails instead.
std::int64_t WriteSocket(Socket sock, const char* data, size_t n) {
  const int put = send(static_cast<SOCKET>(sock), data, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
  return put == SOCKET_ERROR ? -1 : put;
}

void CloseSocket(Socket sock) {
  shutdown(static_cast<SOCKET>(sock), SD_BOTH);
  closesocket(static_cast<SOCKET>(sock));
}

void EndSocket(Socket sock) { shutdown(static_cast<SOCKET>(sock), SD_BOTH); }

bool WriteAll(Socket sock, const char* data, size_t n) {
  while (n > 0) {
    const std::int64_t put = WriteSocket(sock, data, n);
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void SetListenerOptions(Socket sock) {
  const int yes = 1;
  setsockopt(socketOf(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::shared_ptr<Listener> Listener::Open() {
  if (!StartSockets()) return nullptr;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  sockaddr_in addr = loopbackAddress(0);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return nullptr;
  }
  return std::shared_ptr<Listener>(new Listener(static_cast<Socket>(s), ntohs(addr.sin_port)));
}

Listener::~Listener() {
  const Socket s = socket_.exchange(kNoSocket);
  if (s != kNoSocket) ::closesocket(socketOf(s));
}

Socket Listener::Accept() {
  const Socket s = socket_.load();
  if (s == kNoSocket) return kNoSocket;
  const SOCKET c = ::accept(socketOf(s), nullptr, nullptr);
  return c == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(c);
}

// Winsock has no shutdown for a listener; closing it is what makes a blocked
// accept() return.
void Listener::Stop() {
  const Socket s = socket_.exchange(kNoSocket);
  if (s != kNoSocket) ::closesocket(socketOf(s));
}

Socket ConnectLoopback(uint16_t port) {
  if (!StartSockets()) return kNoSocket;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

Connecting StartConnect(const PeerAddress& peer, Socket& sock) {
  if (!StartSockets()) return Connecting::NoSocket;
  const SOCKET s = ::socket(peer.family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Connecting::NoSocket;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    closesocket(s);
    return Connecting::NoSocket;
  }
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  const int r = ::connect(s, reinterpret_cast<const sockaddr*>(peer.bytes.data()), static_cast<int>(peer.size));
  if (r != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    closesocket(s);
    return Connecting::Refused;
  }
  sock = static_cast<Socket>(s);
  return r == 0 ? Connecting::Done : Connecting::InProgress;
}

int ConnectResult(Socket sock) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(socketOf(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  return err;
}

bool HandshakeBack(Socket sock) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  if (getpeername(socketOf(sock), reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  return WSAGetLastError() != WSAENOTCONN || ConnectResult(sock) != 0;
}

void ReleaseSocket(Socket sock) { closesocket(socketOf(sock)); }

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

int PollSockets(pollfd* entries, size_t n, int timeoutMs) {
  return WSAPoll(entries, static_cast<ULONG>(n), timeoutMs);
}

// Windows has no set of its own that a crowd's loop could wait on as it
// does on epoll (an I/O completion port works the other way round): the
// poll set is what it has.
bool SystemSetAvailable() { return false; }
std::unique_ptr<EventSet::Impl> OpenSystemSet() { return nullptr; }

}  // namespace kestrova::platform
