// A load target for tests and benchmarks: an HTTP/1.1 server on 127.0.0.1
// driven by one thread and one epoll set, so it holds thousands of
// keep-alive connections at once. What it does with each request is chosen
// by the request's number, counted from 1 in the order requests arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrova::testutil {

struct Behaviour {
  int status = 200;
  int delayMs = 0;         // answer this long after the request arrived
  bool drop = false;       // close the connection without answering
  bool keepAlive = true;   // false: answer with "Connection: close" and close
  bool stallBody = false;  // send the headers and half the body, then nothing
  std::string body = "ok";
  // Above 0: hold the answer until this many requests are held at once, then
  // answer them all (delayMs is then ignored). A held request still waiting
  // after gatherLimitMs is answered anyway and counted in Ungathered().
  int64_t gather = 0;
  int gatherLimitMs = 1500;
};

class TargetServer {
 public:
  using Plan = std::function<Behaviour(int64_t n)>;

  // Listens on a port the system chooses and serves from its own thread
  // until destroyed. The plan is called on that thread only.
  explicit TargetServer(Plan plan);
  ~TargetServer();
  TargetServer(const TargetServer&) = delete;
  TargetServer& operator=(const TargetServer&) = delete;

  int Port() const;
  std::string Origin() const;  // "http://127.0.0.1:PORT/"

  int64_t Requests() const;     // requests received so far
  int64_t PeakInFlight() const; // most requests received but not yet ended
  int64_t Connections() const;  // connections accepted so far
  int64_t Ungathered() const;   // held requests answered at their limit

  // A plan that answers every request alike.
  static Plan Always(Behaviour b);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testutil
