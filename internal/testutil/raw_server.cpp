// The server of verbatim answers: one listener thread, a thread for each
// connection, and the plan asked for each request head it reads.
#include "internal/testutil/raw_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova::testutil {
namespace {

// Waits up to 100 ms for `fd`; false when it is not ready yet.
bool ready(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 100) > 0;
}

}  // namespace

RawServer::RawServer(Plan plan, Listening listening)
    : plan_(std::move(plan)), acceptFrom_(std::chrono::steady_clock::now() + listening.acceptAfter) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, listening.backlog) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

// The order matters: the acceptor is joined first because it alone adds to `connections_`, so the
// loop after it walks a vector that no longer changes.
RawServer::~RawServer() {
  stop_ = true;
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  close(listener_);
}

std::string RawServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> RawServer::Heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

RawServer::Plan RawServer::Always(std::string bytes, bool close) {
  return [bytes, close](int64_t, const std::string&) { return Answer{bytes, close}; };
}

void RawServer::accept() {
  while (!stop_) {
    // Sleeps in short steps rather than once until `acceptFrom_`, so a destructor called meanwhile
    // is not held up for the whole delay. Clients can still connect, as the kernel queues them.
    if (std::chrono::steady_clock::now() < acceptFrom_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // A bare accept4 would block with no client and never see `stop_`; the poll returns here at
    // least every 100 ms.
    if (!ready(listener_)) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  std::string in;
  char buf[4096];
  while (!stop_) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      Answer answer;
      {
        // Held across the plan call too, so request numbers are unique over all connections and
        // plan calls never overlap. A plan must not call Heads(), which takes the same mutex.
        std::lock_guard<std::mutex> lock(mu_);
        // For "GET / HTTP/1.1\r\n\r\n" `end` is 14: the stored head has 18 bytes, and the plan
        // gets the first 14 as its line.
        heads_.push_back(in.substr(0, end + 4));
        answer = plan_(static_cast<int64_t>(heads_.size()), in.substr(0, in.find("\r\n")));
      }
      in.erase(0, end + 4);
      bool sent = true;
      for (size_t at = 0; sent && at < answer.bytes.size();) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a client that
        // hung up an error here instead of a SIGPIPE that would end the test binary.
        const ssize_t n = send(fd, answer.bytes.data() + at, answer.bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0) sent = false;
        else at += static_cast<size_t>(n);
      }
      if (!sent || answer.close) break;
      continue;
    }
    if (!ready(fd)) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

}  // namespace kestrova::testutil
