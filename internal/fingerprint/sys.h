// The operating system calls behind the loopback measurement, private to this folder.
//
// sys_posix.cpp is built on Linux and the other POSIX systems, sys_windows.cpp
// on Windows. Handles are plain integers so no system header leaks out of
// here; kNone marks "no handle" on both (INVALID_HANDLE_VALUE and
// INVALID_SOCKET are both all bits set).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kestrova::fingerprint::sys {

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// --- Loopback TCP

// A listener on 127.0.0.1 at a port the system chose, shared between the
// thread that accepts and the one that may give up on it: stop() may run
// while accept() blocks, and makes a blocked or later accept() fail. Where
// the system allows it (POSIX), the socket number is released only when the
// last owner lets go, so it cannot be reused under a thread about to accept.
class Listener {
 public:
  static std::shared_ptr<Listener> open();  // nullptr when it cannot be opened
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  Handle accept();  // kNone when accepting fails or after stop()
  void stop();

 private:
  Listener(Handle socket, uint16_t port) : socket_(socket), port_(port) {}
  std::atomic<Handle> socket_;
  uint16_t port_;
};

Handle connectLoopback(uint16_t port);  // kNone when it fails
// Sends all of `data`; false when the connection fails. Never raises SIGPIPE.
bool sendAll(Handle socket, const void* data, size_t size);
// Receives at most `size` bytes: the count, 0 at the end, -1 on failure.
int64_t recvSome(Handle socket, void* data, size_t size);
void closeSocket(Handle socket);

}  // namespace kestrova::fingerprint::sys
