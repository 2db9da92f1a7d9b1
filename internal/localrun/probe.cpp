// The probe drives its crowd from event loops, not a thread per user: each
// loop holds its share of the users, every one of them with a request in
// flight from the first moment to the last job. Which loop carries a crowd
// is chosen here, at run time, from those the system has (crowd.h):
//
// - plain http: the plain loop, which speaks HTTP/1.1 itself
//   (bench/README.md says what that saves over curl), on epoll where the
//   system has it (Linux) and on the poll set elsewhere (Windows);
// - https, and http where the plain loop is not built: the portable loop,
//   on curl.
#include "internal/localrun/probe.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/localrun/crowd.h"
#include "internal/localrun/curl_crowd.h"
#include "internal/localrun/probe_internal.h"
#include "internal/platform/platform.h"
#include "internal/platform/sockets.h"
#include "internal/runner/http.h"
#include "internal/runner/url.h"

namespace kestrova::localrun {
namespace {

using crowd::Address;
using crowd::LoopKind;
using crowd::NowNs;
using crowd::Tally;

// Looks the host name up once, so that a crowd of a thousand does not start
// a thousand lookups before curl's own DNS cache holds the answer.
std::string resolveOnce(const std::string& host, const std::string& port) {
  if (host.empty() || host.front() == '[' || platform::IsNumericHost(host)) return "";  // a literal needs none
  std::string entry = host + ":" + port + ":";
  bool first = true;
  for (const platform::PeerAddress& a : platform::ResolveStream(host, port)) {
    if (!first) entry += ",";
    entry += a.ipv6 ? "[" + a.text + "]" : a.text;
    first = false;
  }
  return first ? "" : entry;
}

// The address rule that the API client keeps too: an address that does not
// parse, or that names no host or a scheme other than http and https, is
// malformed here (curl would otherwise guess "http://" for
// "127.0.0.1:8080/", and read "http:/127.0.0.1:8080/" as that host). The
// whole address is read here, once, for every loop.
Address addressOf(std::string_view target) {
  Address a;
  auto url = runner::http::ParseURL(target);
  if (!url || !runner::http::Requestable(*url)) return a;
  a.ok = true;
  a.plainHTTP = url->scheme == "http";
  a.url = std::string(target);
  a.origin = *url;
  a.authorities = runner::http::TrustedAuthorities();
  a.resolved = resolveOnce(url->host, std::to_string(url->port));
  return a;
}

bool available(LoopKind kind) {
  switch (kind) {
    case LoopKind::kPlain:
      return crowd::PlainLoopBuilt() && platform::EventSet::Available(platform::EventSet::Kind::kSystem);
    case LoopKind::kPlainPoll:
      return crowd::PlainLoopBuilt() && platform::EventSet::Available(platform::EventSet::Kind::kPoll);
    case LoopKind::kPortable: return true;
  }
  return false;
}

bool plainKind(LoopKind kind) { return kind == LoopKind::kPlain || kind == LoopKind::kPlainPoll; }

// The loop that carries `address` when `asked` may not: the plain loop
// carries http alone, and a loop the system lacks is never run.
LoopKind loopFor(const Address& address, LoopKind asked) {
  if (plainKind(asked) && !address.plainHTTP) return LoopKind::kPortable;
  return available(asked) ? asked : LoopKind::kPortable;
}

// The crowd's loops: one plain loop, or a few portable loops with their
// share of the users each.
std::vector<std::unique_ptr<crowd::Loop>> loopsOf(LoopKind kind, const Address& address, int64_t vu,
                                                  Tally& tally) {
  std::vector<std::unique_ptr<crowd::Loop>> loops;
  if (plainKind(kind)) {
    // One plain loop carries any crowd of the ladder with time to spare, and
    // a second one only made the target's accept queue the bottleneck: with
    // two loops feeding it, a one-worker server answered the connections it
    // had and left a third of a thousand new ones unaccepted past the limit.
    if (auto loop = crowd::PlainLoop(address, vu, tally, kind)) loops.push_back(std::move(loop));
    return loops;
  }
  const int64_t n = probeLoops(vu);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t share = vu / n + (i < vu % n ? 1 : 0);
    loops.push_back(crowd::PortableLoop(address, share, tally));
  }
  return loops;
}

}  // namespace

std::vector<LoopKind> AvailableLoops() {
  std::vector<LoopKind> kinds;
  for (const LoopKind k : crowd::kLoopKinds)
    if (available(k)) kinds.push_back(k);
  return kinds;
}

std::string_view LoopName(LoopKind kind) {
  switch (kind) {
    case LoopKind::kPlain: return "plain";
    case LoopKind::kPlainPoll: return "plain-poll";
    case LoopKind::kPortable: return "portable";
  }
  return "";
}

// One curl loop per core, each with a share of the crowd: on two cores a
// crowd of a thousand gets through its step about a seventh sooner than on
// one loop (bench/README.md), and a few loops are enough for any crowd of
// the ladder. The cores are those this process may run on: a loop on a core
// outside its affinity mask would only take turns with another loop.
int64_t probeLoops(int64_t vu) {
  const int64_t cores = std::max<int64_t>(1, platform::LogicalCPUs());
  return std::clamp<int64_t>(std::min<int64_t>(cores, vu / crowd::kUsersPerLoop), 1, 4);
}

// The first of the loops this system has is the best it has for http
// (loopFor sends https to the portable loop whatever is asked).
Measurement probe(std::string_view target, int64_t vu, int64_t total, const StopRequest* stop) {
  return probeWith(AvailableLoops().front(), target, vu, total, stop);
}

Measurement probeWith(LoopKind kind, std::string_view target, int64_t vu, int64_t total,
                      const StopRequest* stop) {
  if (vu <= 0) vu = 1;
  if (total < vu) total = vu;

  // A probe never fails, so curl's start is not checked here: should it
  // fail, the requests show it.
  (void)runner::http::StartCurl();
  (void)platform::StartSockets();  // as for curl: the requests would show it
  Address address = addressOf(target);
  kind = loopFor(address, kind);
  if (address.ok && plainKind(kind)) address.plain = crowd::ReadPlainRequest(address.url);
  Tally tally;
  tally.jobs = total;
  tally.latencies.reserve(static_cast<size_t>(total));
  StopRequest::Watch watch;
  if (stop != nullptr) {
    tally.stoppable = true;
    watch = stop->OnStop([&tally] { tally.stopped.store(true, std::memory_order_relaxed); });
  }

  // The handles are made before the clock starts and dropped after it stops,
  // like the client of a probe; the kept connections close with them.
  std::vector<std::unique_ptr<crowd::Loop>> crowds;
  if (address.ok) {
    // Each user holds one socket, and the loop a few descriptors of its own.
    platform::RaiseOpenFileLimit(vu);
    crowds = loopsOf(kind, address, vu, tally);
  }

  const int64_t startNs = NowNs();
  if (crowds.size() == 1) {
    crowds.front()->Run();
  } else if (crowds.size() > 1) {
    std::vector<std::thread> threads;
    std::vector<crowd::Loop*> here;  // loops that got no thread of their own
    for (auto& loop : crowds) {
      try {
        threads.emplace_back([&loop] { loop->Run(); });
      } catch (const std::system_error&) {
        here.push_back(loop.get());
      }
    }
    for (crowd::Loop* loop : here) loop->Run();
    for (std::thread& t : threads) t.join();
  }
  // An address that cannot be sent to fails every job at once, and so does
  // any job left by users whose handles could not be made.
  while (tally.Take()) tally.Fail();
  std::sort(tally.latencies.begin(), tally.latencies.end());

  Measurement m;
  m.virtualUsers = vu;
  m.completedRequests = static_cast<int64_t>(tally.latencies.size()) - tally.errors;
  m.wallClockMs = (NowNs() - startNs) / 1'000'000;
  m.cpuPercent = -1;
  m.p50Ms = percentile(tally.latencies, 0.5);
  m.p95Ms = percentile(tally.latencies, 0.95);
  m.p99Ms = percentile(tally.latencies, 0.99);
  m.errorRate = static_cast<double>(tally.errors) / static_cast<double>(maxOf(total, 1));
  return m;
}

double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const double index = p * static_cast<double>(values.size() - 1);
  return values[static_cast<size_t>(index)];
}

int64_t maxOf(int64_t a, int64_t b) { return a > b ? a : b; }

SortedJson Measurement::toJSON() const {
  SortedJson j = SortedJson::object();
  j["virtualUsers"] = virtualUsers;
  j["completedRequests"] = completedRequests;
  j["wallClockMs"] = wallClockMs;
  j["cpuPercent"] = cpuPercent;
  j["p50Ms"] = p50Ms;
  j["p95Ms"] = p95Ms;
  j["p99Ms"] = p99Ms;
  j["errorRate"] = errorRate;
  return j;
}

}  // namespace kestrova::localrun
