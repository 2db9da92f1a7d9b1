// What the probe's event loops share: the tally of outcomes and the address
// as read once before the clock starts. Only the probe's own files include
// this.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/runner/url.h"

namespace kestrova::localrun::crowd {

constexpr double kFailureMs = 2000.0;
constexpr long kLimitMs = 2000;
constexpr int64_t kLimitNs = int64_t{kLimitMs} * 1'000'000;
// How long a loop waits at most while a stop may come, so that it sees the
// stop well within a second.
constexpr int kStopCheckMs = 100;

// On Linux this is clock_gettime(CLOCK_MONOTONIC) underneath.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The statuses that send a client on to their Location: the fetch
// standard's five, since the crowd measures what a browser would be shown
// (the API client follows a 300 as well, as curl does).
inline bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An event set's timeout that does not wake before `deadlineNs` (rounded up
// to the next millisecond); -1, no deadline, waits for an event alone.
inline int WaitMsUntil(int64_t deadlineNs) {
  if (deadlineNs < 0) return -1;
  const int64_t left = deadlineNs - NowNs();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999'999) / 1'000'000);
}

// What every loop of a probe shares: the jobs not yet taken, and the
// outcomes under one lock, held only for the append.
struct Tally {
  std::atomic<int64_t> jobs{0};
  std::mutex mu;
  std::vector<double> latencies;
  int64_t errors = 0;
  // Set when the run's stop is requested: no job is taken from then on, and
  // the loops leave with their requests in flight.
  std::atomic<bool> stopped{false};
  bool stoppable = false;  // a stop may come, so the loops never wait long

  bool Take() {
    return !Stopped() && jobs.fetch_sub(1, std::memory_order_relaxed) > 0;
  }
  bool Stopped() const { return stopped.load(std::memory_order_relaxed); }
  // A loop's wait of `ms` (-1: until an event), shortened while a stop may
  // come.
  int Wait(int ms) const {
    if (!stoppable) return ms;
    return ms < 0 || ms > kStopCheckMs ? kStopCheckMs : ms;
  }

  void Fail() {
    std::lock_guard<std::mutex> lock(mu);
    ++errors;
    latencies.push_back(kFailureMs);
  }
  void Answer(long status, double ms) {
    if (status >= 500) {
      Fail();
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    latencies.push_back(ms);
  }
};

// A server whose listen queue is full drops the handshakes that come on
// top, and the system tries each of those again only after a whole second:
// a crowd opened at once against a one-thread server (Node's queue holds
// 511) would have a quarter of its users wait that second, on the probe's
// account rather than the app's. So a loop dials a handshake again once it
// has been out a few times as long as the fastest one of its crowd (and no
// less than a floor), then after twice that, and so on: a server that is
// slow to take connections gets a fresh handshake soon after it has room,
// while one far away, whose handshakes all take long, is not dialled twice.
// Each user's waits are drawn out by up to a half of their own, so that a
// crowd dropped together does not come back as one wave, which a short
// queue would take one of and drop the rest again. The request's clock runs
// on through every try.
class Redials {
 public:
  static constexpr int64_t kFloorNs = 10'000'000;
  static constexpr int64_t kRounds = 4;   // times the fastest handshake
  static constexpr int kMaxDoublings = 3;  // 80 ms on loopback

  // A handshake came back after `ns`.
  void Came(int64_t ns) {
    if (ns > 0 && (fastest_ < 0 || ns < fastest_)) fastest_ = ns;
  }
  // When the handshake that user `user` began at `sinceNs`, after `tries`
  // earlier ones, is to be dialled again: at or before `nowNs` when its
  // patience is over. While no handshake has come back to tell how far the
  // server is, it is looked at again a floor later.
  int64_t DueAt(uint32_t user, int tries, int64_t sinceNs, int64_t nowNs) const {
    if (fastest_ < 0) return nowNs + kFloorNs;
    const int64_t base = std::max(kFloorNs, kRounds * fastest_) << std::min(tries, kMaxDoublings);
    const uint32_t spread = (user * 2654435761u + static_cast<uint32_t>(tries) * 40503u) >> 22;  // 0..1023
    return sinceNs + base + base * spread / 2048;
  }

 private:
  int64_t fastest_ = -1;
};

// Users of a loop to look at again at given times, soonest first, each
// with the generation of what it was doing then, so that a late entry for
// a try that has since ended is told apart and passed over.
class Agenda {
 public:
  struct Entry {
    int64_t atNs;
    uint32_t index;
    uint32_t gen;
    bool operator>(const Entry& o) const { return atNs > o.atNs; }
  };

  void At(int64_t atNs, uint32_t index, uint32_t gen) {
    entries_.push_back(Entry{atNs, index, gen});
    std::push_heap(entries_.begin(), entries_.end(), std::greater<>());
  }
  // Takes the soonest entry due by `nowNs` into `out`; false when none is.
  bool Due(int64_t nowNs, Entry& out) {
    if (entries_.empty() || entries_.front().atNs > nowNs) return false;
    out = entries_.front();
    std::pop_heap(entries_.begin(), entries_.end(), std::greater<>());
    entries_.pop_back();
    return true;
  }
  // The time of the soonest entry, or -1.
  int64_t Next() const { return entries_.empty() ? -1 : entries_.front().atNs; }

 private:
  std::vector<Entry> entries_;
};

// A GET as the plain loop sends it, to an address as curl reads it: what
// curl would put on the request line and in the Host header.
struct PlainRequest {
  bool ok = false;
  runner::http::URL origin;   // scheme, host and port, as SameOrigin compares them
  std::string host;           // as written, an IPv6 literal in brackets
  std::string url;            // absolute, as curl would request it
  std::string authorization;  // its header line, or empty
  std::string head;           // the GET request, up to its blank line
};

// What the probe needs to know about an address before sending anything,
// read once before the clock starts and handed to every loop.
struct Address {
  bool ok = false;
  bool plainHTTP = false;    // scheme "http": the plain loop can carry it
  std::string url;           // the target, unchanged
  runner::http::URL origin;  // what a redirect must keep to be followed
  std::string resolved;      // "host:port:addr,..." for curl's resolve list, or empty
  std::string authorities;   // the file of authorities to trust for https, or empty
  PlainRequest plain;        // the target's request, where the plain loop carries it
};

// One event loop, driving its share of the crowd until no job is left.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual void Run() = 0;
};

// The loops that can carry a crowd. Which of them a system has is known at
// run time (AvailableLoops in probe_internal.h).
enum class LoopKind {
  // Its own HTTP/1.1 exchange on the system's event set (epoll), for
  // `http:` targets only: a request costs a send and a read. Where the
  // system has that set (Linux) and the HTTP reader is built.
  kPlain,
  // The same loop on the poll set (poll(2), WSAPoll on Windows), which
  // every system has: each wait is a pass over all of the crowd's sockets.
  // Where the HTTP reader is built.
  kPlainPoll,
  // curl's easy handles in one multi handle per loop thread, woken by
  // curl's own poll; every system has it, and it carries https.
  kPortable,
};
// Every kind, in the order of preference for http.
inline constexpr LoopKind kLoopKinds[] = {LoopKind::kPlain, LoopKind::kPlainPoll, LoopKind::kPortable};

// Each factory makes a loop for `vu` users sending `address`, counting into
// `tally`. A host name that does not resolve makes every request fail at
// once, as it does with curl.
//
// The plain loop sends `address.plain`, on the event set of `kind` (kPlain
// or kPlainPoll); nullptr where it is not built.
std::unique_ptr<Loop> PlainLoop(const Address& address, int64_t vu, Tally& tally, LoopKind kind);
std::unique_ptr<Loop> PortableLoop(const Address& address, int64_t vu, Tally& tally);

// Whether this build has the plain loop's HTTP reader.
bool PlainLoopBuilt();

// The request that the plain loop sends to `target`; not ok where the plain
// loop is not built.
PlainRequest ReadPlainRequest(const std::string& target);

}  // namespace kestrova::localrun::crowd
