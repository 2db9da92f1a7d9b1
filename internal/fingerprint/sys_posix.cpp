// The POSIX system calls behind the loopback measurement.
#include "internal/fingerprint/sys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::fingerprint::sys {
namespace {

int fd(Handle h) { return static_cast<int>(h); }

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

std::shared_ptr<Listener> Listener::open() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return nullptr;
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return nullptr;
  }
  return std::shared_ptr<Listener>(new Listener(s, ntohs(addr.sin_port)));
}

Listener::~Listener() { ::close(fd(socket_.load())); }

Handle Listener::accept() {
  for (;;) {
    int c = ::accept4(fd(socket_.load()), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno == EINTR) continue;
    return c < 0 ? kNone : c;
  }
}

// Closing the descriptor would not wake a thread blocked in accept() on
// Linux; shutting the listener down does, and makes any later accept() fail.
void Listener::stop() { (void)::shutdown(fd(socket_.load()), SHUT_RDWR); }

Handle connectLoopback(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kNone;
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return kNone;
  }
  return s;
}

bool sendAll(Handle socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A peer that has gone away must end the loop, not the process.
    ssize_t n = ::send(fd(socket), p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t recvSome(Handle socket, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd(socket), data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void closeSocket(Handle socket) { (void)::close(fd(socket)); }

}  // namespace kestrova::fingerprint::sys
