// The desktop window as the built program, run as a child, against a peer
// on loopback that has no key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "internal/testutil/child.h"
#include "internal/testutil/files.h"
#include "internal/testutil/temp_dir.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::Child;
using testutil::TempDir;

// The child's resident memory in bytes, from /proc; 0 when it cannot be read.
uint64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // A write that the window stops taking fails rather than waits.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// A peer without the key sends `total` bytes of request head: a request
// line, then `filler` over and over, on a connection as long as the window
// takes it and on a new one when it closes that. The window's largest
// resident memory, looked at every 64 MiB, goes to `peak`; past `limit`
// the peer stops. The count of connections it took.
int sendHeads(pid_t window, int port, const std::string& filler, uint64_t total, uint64_t limit,
              uint64_t& peak) {
  const std::string line = "GET / HTTP/1.1\r\n";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += filler;
  uint64_t sent = 0, looked = 0;
  int connections = 0;
  while (sent < total && peak <= limit) {
    const int fd = connectTo(port);
    if (fd < 0) break;
    ++connections;
    bool open = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0;
    while (open && sent < total && peak <= limit) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      open = n > 0;
      if (open) sent += static_cast<uint64_t>(n);
      if (sent - looked >= (64u << 20)) {
        looked = sent;
        peak = std::max(peak, residentBytes(window));
      }
    }
    ::close(fd);
  }
  peak = std::max(peak, residentBytes(window));
  EXPECT_GE(sent, total);
  return connections;
}

// 2 GiB of request head from a peer without the key, half of it one line
// without end and half of it short header lines without end: the window's
// resident memory stays under 64 MB, and it still answers its page.
TEST(Window, HeadsWithoutEndFromAPeerWithoutTheKeyCostItNoMemory) {
  TempDir home;
  const fs::path bin = home.Path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::create_directories(home.Path() / "tmp");
  testutil::ChildEnv env = {
      {"HOME", home.Path().string()},
      {"XDG_CONFIG_HOME", (home.Path() / "config").string()},
      {"XDG_RUNTIME_DIR", home.Path().string()},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"TMPDIR", (home.Path() / "tmp").string()},
      {"PATH", bin.string() + ":/usr/bin:/bin"},
  };
  // Under the address sanitizer freed memory is held back (its quarantine,
  // 256 MB unless told) to catch a use after free, and every byte in use
  // has its shadow: that is the sanitizer's memory, not the window's. The
  // quarantine is kept small here, and the bound is then on what the window
  // takes beyond its start (40 MB there, 16 MB without the sanitizer).
  const char* asan = std::getenv("ASAN_OPTIONS");
  if (asan)
    env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64");
  Child window({KESTROVA_BIN}, env, std::chrono::seconds(120));
  const std::string lead = "Kestrova is open at ";
  ASSERT_TRUE(window.WaitFor([&] { return window.Out().find('\n') != std::string::npos; })) << window.Err();
  ASSERT_TRUE(window.Out().starts_with(lead)) << window.Out();
  const std::string address = window.Out().substr(lead.size(), window.Out().find('\n') - lead.size());
  const size_t query = address.find("/?key=");
  ASSERT_NE(query, std::string::npos) << address;
  const int port = std::atoi(address.c_str() + address.rfind(':', query) + 1);

  const uint64_t before = residentBytes(window.Pid());
  constexpr uint64_t kHalf = uint64_t{1} << 30;
  const uint64_t limit = 64'000'000 + (asan ? before : 0);
  uint64_t peak = before;
  const auto begun = std::chrono::steady_clock::now();
  const int lineless = sendHeads(window.Pid(), port, "v", kHalf, limit, peak);
  const int lines = sendHeads(window.Pid(), port, "X-Many: v\r\n", kHalf, limit, peak);
  const auto took = std::chrono::steady_clock::now() - begun;
  std::cout << "window resident before " << before / 1000 << " kB, at most " << peak / 1000 << " kB over "
            << lineless << " + " << lines << " connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(peak, limit);

  httplib::Client page(address.substr(0, query));
  page.set_read_timeout(10, 0);
  auto res = page.Get(address.substr(query));
  ASSERT_TRUE(res) << httplib::to_string(res.error()) << window.Err();
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace kestrova::cmd
