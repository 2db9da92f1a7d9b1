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

// When a benchmark is slow, these say whether the client was slow to open
// its connections or slow to come back for the next answer. Times are the
// kernel's receive stamps where it gives them, so the target's own loop
// being busy does not count as the client's delay.
struct Timing {
  // Connections that sent at least one request.
  int64_t connections = 0;
  // From the first request's arrival to the last arrival of a first request
  // on a connection: how long the client took to get every connection open
  // and sending.
  double firstArrivalSpreadMs = 0;
  // Requests after the first on a kept connection, and for each the time
  // from the send that finished the previous answer to this request's
  // arrival.
  int64_t turnarounds = 0;
  double turnaroundP50Ms = 0;
  double turnaroundP99Ms = 0;
  double turnaroundMaxMs = 0;
};

struct TargetOptions {
  bool timing = false;  // keep Timing; costs a clock read per request and per answer
};

class TargetServer {
 public:
  using Plan = std::function<Behaviour(int64_t n)>;

  // Listens on a port the system chooses and serves from its own thread
  // until destroyed. The plan is called on that thread only.
  explicit TargetServer(Plan plan, TargetOptions options = {});
  ~TargetServer();
  TargetServer(const TargetServer&) = delete;
  TargetServer& operator=(const TargetServer&) = delete;

  int Port() const;
  std::string Origin() const;  // "http://127.0.0.1:PORT/"

  int64_t Requests() const;     // requests received so far
  int64_t PeakInFlight() const; // most requests received but not yet ended
  int64_t Connections() const;  // connections accepted so far
  int64_t Ungathered() const;   // held requests answered at their limit
  Timing Timings() const;       // all zero unless options.timing

  // A plan that answers every request alike.
  static Plan Always(Behaviour b);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testutil
