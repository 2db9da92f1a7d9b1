// The Windows system calls behind the loopback measurement.
#include "internal/fingerprint/sys.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>

namespace kestrova::fingerprint::sys {
namespace {

SOCKET socketOf(Handle h) { return static_cast<SOCKET>(h); }

// Winsock must be started once before the first socket call; it stays up
// for the life of the process.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

std::shared_ptr<Listener> Listener::open() {
  if (!winsockReady()) return nullptr;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  sockaddr_in addr = loopbackAddress(0);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return nullptr;
  }
  return std::shared_ptr<Listener>(new Listener(static_cast<Handle>(s), ntohs(addr.sin_port)));
}

Listener::~Listener() {
  Handle s = socket_.exchange(kNone);
  if (s != kNone) ::closesocket(socketOf(s));
}

Handle Listener::accept() {
  Handle s = socket_.load();
  if (s == kNone) return kNone;
  SOCKET c = ::accept(socketOf(s), nullptr, nullptr);
  return c == INVALID_SOCKET ? kNone : static_cast<Handle>(c);
}

// Winsock has no shutdown for a listener; closing it is what makes a blocked
// accept() return.
void Listener::stop() {
  Handle s = socket_.exchange(kNone);
  if (s != kNone) ::closesocket(socketOf(s));
}

Handle connectLoopback(uint16_t port) {
  if (!winsockReady()) return kNone;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNone;
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNone;
  }
  return static_cast<Handle>(s);
}

bool sendAll(Handle socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int n = ::send(socketOf(socket), p, chunk, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t recvSome(Handle socket, void* data, size_t size) {
  int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int n = ::recv(socketOf(socket), static_cast<char*>(data), chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void closeSocket(Handle socket) { (void)::closesocket(socketOf(socket)); }

}  // namespace kestrova::fingerprint::sys
