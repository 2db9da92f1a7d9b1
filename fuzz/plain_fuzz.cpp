// Fuzz target: the probe's plain loop reading whatever a target sends, cut
// into pieces that go out one write at a time, on a real loopback socket.
// Every request ends as one answer or one failure, well within the limit.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/support.h"
#include "internal/localrun/probe_internal.h"

using namespace kestrova;

namespace {

// Reads each connection's request head, then writes the pieces and closes:
// a reply without an end of its own ends with the connection.
class Target {
 public:
  Target() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return port_; }
  void set(std::vector<std::string> pieces) {
    std::lock_guard<std::mutex> lock(mu_);
    pieces_ = std::move(pieces);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::vector<std::string> pieces;
      {
        std::lock_guard<std::mutex> lock(mu_);
        pieces = pieces_;
      }
      // A pause between pieces lets the loop wake for each one, so that its
      // reads end where the pieces do, most of the time.
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
      }
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> pieces_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  static const auto kinds = localrun::AvailableLoops();
  fuzz::Input in(data, size);
  const uint8_t loop = in.byte();
  const std::string_view cuts = in.field();
  std::vector<std::string> pieces;
  for (std::string_view p : fuzz::pieces(in.rest(), cuts)) pieces.emplace_back(p);
  target.set(std::move(pieces));

  // The plain loops alone: the portable one is curl's reading, not ours.
  using localrun::crowd::LoopKind;
  const LoopKind kind = loop % 2 == 0 ? LoopKind::kPlain : LoopKind::kPlainPoll;
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  const localrun::Measurement m = localrun::probeWith(kind, url, 1, 1);
  // One request: answered below 500, or counted as failed.
  KESTROVA_CHECK(m.completedRequests == 0 || m.completedRequests == 1);
  KESTROVA_CHECK(m.errorRate == 0 || m.errorRate == 1);
  KESTROVA_CHECK((m.completedRequests == 1) == (m.errorRate == 0));
  return 0;
}
