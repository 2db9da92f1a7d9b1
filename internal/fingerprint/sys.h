// The operating system calls behind the measurements, private to this folder.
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

// The names of the architecture and operating system this program was built
// for, spelled the way the service expects them ("amd64", "windows").
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#elif defined(__arm__) || defined(_M_ARM)
inline constexpr std::string_view kArch = "arm";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kOS = "freebsd";
#else
inline constexpr std::string_view kOS = "unix";
#endif

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// --- Files

enum class Created { Ok, Exists, Failed };

// Creates `path` for reading and writing; never opens a file that exists
// already (Exists then). `file` is set only with Ok.
Created createNew(const std::filesystem::path& path, Handle& file);
// Writes all of `data`; false when a write fails.
bool writeAll(Handle file, const void* data, size_t size);
// Reads at most `size` bytes: the count read, 0 at the end, -1 on failure.
int64_t readSome(Handle file, void* data, size_t size);
void flush(Handle file);
bool rewind(Handle file);
void closeFile(Handle file);
void removeFile(const std::filesystem::path& path);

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
