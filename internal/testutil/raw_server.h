// A server on 127.0.0.1 that answers with exactly the bytes a test gives
// it, so that a test can send answers no well-behaved server would: each
// way of framing a body, a body cut short, no headers at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::testutil {

class RawServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;  // close the connection after writing them
  };
  // Called with the request's number, counting from 1, and its request line.
  using Plan = std::function<Answer(int64_t n, const std::string& line)>;

  // How it listens: its listen queue, and how long it leaves the queue
  // alone before it starts accepting (a server busy with something else).
  struct Listening {
    int backlog = 64;
    std::chrono::milliseconds acceptAfter{0};
  };

  // Listens at a port the system chooses and serves each connection on a
  // thread of its own until destroyed.
  explicit RawServer(Plan plan) : RawServer(std::move(plan), Listening{}) {}
  RawServer(Plan plan, Listening listening);
  // Answers every request with `reply` and closes the connection after it.
  explicit RawServer(std::string reply) : RawServer(Always(std::move(reply), true)) {}
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Origin() const;  // "http://127.0.0.1:PORT/", as TargetServer's
  int Port() const { return port_; }
  // The heads of the requests read so far, in order, each with its "\r\n\r\n".
  std::vector<std::string> Heads() const;

  // A plan that answers every request with `bytes`.
  static Plan Always(std::string bytes, bool close = false);

 private:
  void accept();
  void serve(int fd);

  Plan plan_;
  std::chrono::steady_clock::time_point acceptFrom_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor thread changes it
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace kestrova::testutil
