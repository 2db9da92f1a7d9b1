// Fuzz target: raw request heads, and whatever follows them, written to a
// real desktop server on loopback, cut into pieces one write each, then the
// connection's sending side ended. Reaches what a client library would never
// send: the key check, the reading of the method, the library's parsing of
// the request line and headers, and the window's bounds on them.
//
// The input: one byte that steers (bit 0: "KEY" becomes the window's key,
// bit 1: "PORT" its port), the cut lengths up to a NUL, then the bytes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "internal/desk/server.h"

using namespace kestrova;

namespace {

void replaceAll(std::string& text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Everything the server sends on `fd` until it closes it.
std::string readToEnd(int fd) {
  std::string out;
  char buf[1 << 14];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // A server that never answers fails the input at libFuzzer's -timeout,
  // not here.
  return fd;
}

// The status codes of every reply in `text`, in order; -1 for a first reply
// that does not begin as HTTP/1.1 says. Later replies begin on a line of
// their own after the body before: a body may hold "HTTP/1.1 " itself (the
// state echoes a saved origin, which an earlier input may have made), but
// never a raw line feed, since JSON escapes it and plain replies end with it.
std::vector<int> statuses(const std::string& text) {
  std::vector<int> out;
  const auto statusAt = [&text](size_t at) {
    if (text.compare(at, 9, "HTTP/1.1 ") != 0 || text.size() < at + 12) return -1;
    for (size_t i = at + 9; i < at + 12; ++i)
      if (text[i] < '0' || text[i] > '9') return -1;
    return std::atoi(text.c_str() + at + 9);
  };
  if (text.empty()) return out;
  out.push_back(statusAt(0));
  if (out.back() < 0) return out;
  for (size_t at = text.find("\nHTTP/1.1 "); at != std::string::npos;
       at = text.find("\nHTTP/1.1 ", at + 1))
    if (const int status = statusAt(at + 1); status >= 0) out.push_back(status);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static desk::Server& server = []() -> desk::Server& {
    const auto& dir = fuzz::privateTemp();
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // No docker and no service: a keyed run request fails in its first step.
    setenv("PATH", (dir / "no-programs").c_str(), 1);
    static desk::Server s{desk::Options{.defaultAPI = "https://api.invalid"}};
    if (!s.Start()) std::abort();
    return s;
  }();

  fuzz::Input in(data, size);
  const uint8_t steer = in.byte();
  const std::string_view cuts = in.field();
  std::string text(in.rest());
  const bool keyed = (steer & 1) != 0;
  if (keyed) replaceAll(text, "KEY", server.Key());
  if (steer & 2) replaceAll(text, "PORT", std::to_string(server.Port()));

  const int fd = connectTo(server.Port());
  for (std::string_view piece : fuzz::pieces(text, cuts))
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
  shutdown(fd, SHUT_WR);
  const std::string reply = readToEnd(fd);
  close(fd);

  // Without the key nothing reaches a route: the library's own refusals
  // (a bad head, a long target, a bad range), its interim 100, or 403.
  for (const int status : statuses(reply)) {
    KESTROVA_CHECK(status >= 100 && status <= 599);
    if (!keyed)
      KESTROVA_CHECK(status == 100 || status == 400 || status == 403 || status == 414 ||
                     status == 416);
  }

  // And the window still answers its page.
  static httplib::Client page("127.0.0.1", server.Port());
  page.set_read_timeout(5, 0);
  auto res = page.Get("/api/state?key=" + server.Key());
  KESTROVA_CHECK(res && res->status == 200);
  return 0;
}
