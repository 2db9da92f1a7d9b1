// The probe drives its crowd from an event loop, not a thread per user:
// one curl easy handle per virtual user, the handles spread over a few
// multi handles ("shards") whose sockets all live in one epoll set. When a
// user's request ends its handle is taken out, the outcome recorded and the
// handle put back with the next job, so every user has a request in flight
// from the first moment to the last job. A connection goes back to its
// shard's cache when a request ends, and the user's next request rides it.
// On a machine with several cores the crowd is split over a few such loops.
//
// For plain http on Linux the probe does not need curl's per-request
// machinery at all: plain_loop.cpp speaks HTTP/1.1 itself on the same kind
// of epoll set (bench/README.md says what that saves). curl carries https,
// and builds with KESTROVA_PROBE_CURL_ONLY use it for http too, so that its
// loop runs through the same tests.
//
// Elsewhere than Linux (and on Linux with KESTROVA_PROBE_PORTABLE_LOOP, so
// that its tests run here) a plainer loop drives the same users: one multi
// handle per loop, woken by curl_multi_poll, with curl's own sockets.
#include "internal/localrun/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/localrun/crowd.h"
#include "internal/localrun/probe_internal.h"
#include "internal/runner/http.h"
#include "internal/runner/url.h"
#include "internal/platform/platform.h"

#if defined(__linux__) && !defined(KESTROVA_PROBE_PORTABLE_LOOP)
#define KESTROVA_PROBE_EPOLL_LOOP 1
#include <sys/epoll.h>

#include "internal/localrun/poller.h"
#if !defined(KESTROVA_PROBE_CURL_ONLY)
#define KESTROVA_PROBE_PLAIN_LOOP 1
#endif
#endif

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

namespace kestrova::localrun {
namespace {

using crowd::Address;
using crowd::kLimitMs;
using crowd::kLimitNs;
using crowd::NowNs;
using crowd::Tally;

// One request as curl carries it, with what its header callback has seen.
struct CurlRequest {
  CURL* easy = nullptr;
  const Address* address = nullptr;
  int64_t startNs = 0;
  int hops = 0;            // redirects followed so far
  long status = 0;         // of the latest status line
  bool redirect = false;   // that response is a redirect with somewhere to go
  bool answered = false;   // the final response's headers have all arrived
};

// Each user holds one socket, and the loop a few descriptors of its own.
// Windows has no such per-process limit on sockets.
void ensureFileLimit([[maybe_unused]] int64_t sockets) {
#if !defined(_WIN32)
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t need = static_cast<rlim_t>(sockets) + 64;
  if (lim.rlim_cur >= need || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
#endif
}

// Looks the host name up once, so that a crowd of a thousand does not start
// a thousand lookups before curl's own DNS cache holds the answer.
std::string resolveOnce(const std::string& host, const std::string& port) {
  if (host.empty() || host.front() == '[') return "";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {  // a literal needs none
    freeaddrinfo(found);
    return "";
  }
  hints.ai_flags = 0;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return "";
  std::string entry = host + ":" + port + ":";
  bool first = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0)
      continue;
    if (!first) entry += ",";
    entry += a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    first = false;
  }
  freeaddrinfo(found);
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
#if defined(KESTROVA_PROBE_PLAIN_LOOP)
  if (a.plainHTTP) a.plain = crowd::ReadPlainRequest(a.url);
#endif
  return a;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Tells a final response from a redirect, which may be followed, so that a
// redirect whose body is cut short counts as no response.
size_t onHeader(char* line, size_t size, size_t n, void* data) {
  auto* r = static_cast<CurlRequest*>(data);
  const size_t len = size * n;
  if (len >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
    const char* sp = static_cast<const char*>(std::memchr(line, ' ', len));
    r->status = sp != nullptr ? std::strtol(sp + 1, nullptr, 10) : 0;
    r->redirect = false;
    r->answered = false;
  } else if (len >= 9 && EqualFold(std::string_view(line, 9), "location:")) {
    r->redirect = crowd::IsRedirect(r->status);
  } else if ((len == 2 && line[0] == '\r') || (len == 1 && line[0] == '\n')) {
    r->answered = !r->redirect && r->status >= 200;
  }
  return len;
}


void setUp(CurlRequest& r, const Address& address, curl_slist* resolve) {
  r.easy = curl_easy_init();
  r.address = &address;
  CURL* e = r.easy;
  if (e == nullptr) return;
  curl_easy_setopt(e, CURLOPT_URL, address.url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kLimitMs);
  // Redirects are followed by record, on the target's origin only.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // measure the app, not a proxy on the way
  if (!address.authorities.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, address.authorities.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
  if (resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
}

// Forgets the previous request, just before the next one goes out.
void restart(CurlRequest& r) {
  if (r.hops > 0) {  // the previous request ended on the way
    curl_easy_setopt(r.easy, CURLOPT_URL, r.address->url.c_str());
    curl_easy_setopt(r.easy, CURLOPT_TIMEOUT_MS, kLimitMs);
    r.hops = 0;
  }
  r.status = 0;
  r.redirect = false;
  r.answered = false;
  r.startNs = NowNs();
}

// `next` with the user information of `target`, as curl keeps a target's
// credentials for its host across redirects whatever a Location says; empty
// when curl cannot read either.
std::string withCredentialsOf(const std::string& target, const char* next) {
  std::string out;
  CURLU* from = curl_url();
  CURLU* to = curl_url();
  if (from != nullptr && to != nullptr &&
      curl_url_set(from, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK &&
      curl_url_set(to, CURLUPART_URL, next, 0) == CURLUE_OK) {
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      char* text = nullptr;
      curl_url_get(from, part, &text, 0);
      curl_url_set(to, part, text, 0);  // none clears it
      curl_free(text);
    }
    char* url = nullptr;
    if (curl_url_get(to, CURLUPART_URL, &url, 0) == CURLUE_OK) out = url;
    curl_free(url);
  }
  curl_url_cleanup(from);
  curl_url_cleanup(to);
  return out;
}

enum class Hop { kElsewhere, kFollow, kNowhere };

// Where a redirect that curl has read to its end leads: on to `next` when it
// keeps to the target's origin (scheme, host and port), elsewhere, or to no
// address at all.
Hop nextHop(const CurlRequest& r, std::string& next) {
  char* location = nullptr;
  curl_easy_getinfo(r.easy, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return Hop::kNowhere;
  const auto url = runner::http::ParseURL(location);
  if (!url) return Hop::kNowhere;
  if (!runner::http::SameOrigin(r.address->origin, *url)) return Hop::kElsewhere;
  next = withCredentialsOf(r.address->url, location);
  return next.empty() ? Hop::kNowhere : Hop::kFollow;
}

// Counts a request that curl reports done, unless it was a redirect to
// follow: then the handle is set for the next hop and true comes back, for
// the caller to add it again. A redirect that leads away from the target's
// origin is the answer, counted by its status, so that an app cannot send
// the crowd at an address that only this computer can reach.
bool record(Tally& tally, CurlRequest& r, CURLcode result) {
  if (result == CURLE_OK && r.redirect) {
    std::string next;
    switch (nextHop(r, next)) {
      case Hop::kNowhere:
        tally.Fail();
        return false;
      case Hop::kFollow: {
        const int64_t leftMs = (r.startNs + kLimitNs - NowNs()) / 1'000'000;
        // One redirect too many is no answer, and neither is one that the
        // limit leaves no time to follow.
        if (r.hops >= runner::http::kMaxRedirects || leftMs <= 0) {
          tally.Fail();
          return false;
        }
        ++r.hops;
        curl_easy_setopt(r.easy, CURLOPT_URL, next.c_str());
        curl_easy_setopt(r.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs));
        r.status = 0;
        r.redirect = false;
        r.answered = false;
        return true;
      }
      case Hop::kElsewhere:
        break;
    }
  }
  const double ms = static_cast<double>(NowNs() - r.startNs) / 1e6;
  // An error after the final headers is one while reading the body (the
  // limit passing, a cut connection); the request still has its answer.
  if (result == CURLE_OK || r.answered) {
    long status = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &status);
    tally.Answer(status, ms);
  } else {
    tally.Fail();
  }
  return false;
}

struct Shard;

// One virtual user of a curl loop: its handle and what the current request
// has seen.
struct User : CurlRequest {
  Shard* shard = nullptr;
};

User* userOf(CURL* easy) {
  CurlRequest* r = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
  return static_cast<User*>(r);
}

// A multi handle walks its whole connection cache when a transfer is taken
// out and when it looks for an idle connection, so one cache of a thousand
// connections costs more per request than the request itself.
constexpr int64_t kUsersPerShard = 64;

#if defined(KESTROVA_PROBE_EPOLL_LOOP)

// Users are spread over several multi handles ("shards") that share one
// Poller.
struct Shard {
  CURLM* multi = nullptr;
  Poller* poller = nullptr;
  uint32_t index = 0;
  int64_t deadlineNs = -1;  // when curl wants its timeout action, or -1
};

class Crowd : public crowd::Loop {
 public:
  Crowd(const Address& address, int64_t vu, Tally& tally) : tally_(tally) {
    users_.resize(static_cast<size_t>(vu));
    shards_.resize(static_cast<size_t>((vu + kUsersPerShard - 1) / kUsersPerShard));
    for (size_t i = 0; i < shards_.size(); ++i) {
      Shard& s = shards_[i];
      s.index = static_cast<uint32_t>(i);
      s.poller = &poller_;
      s.multi = curl_multi_init();
      curl_multi_setopt(s.multi, CURLMOPT_SOCKETFUNCTION, &Crowd::OnSocket);
      curl_multi_setopt(s.multi, CURLMOPT_SOCKETDATA, &s);
      curl_multi_setopt(s.multi, CURLMOPT_TIMERFUNCTION, &Crowd::OnTimer);
      curl_multi_setopt(s.multi, CURLMOPT_TIMERDATA, &s);
      // Room in the cache for a connection per user, and no cap on how many
      // are open at once.
      curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kUsersPerShard));
      curl_multi_setopt(s.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
      curl_multi_setopt(s.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    }
    if (!address.resolved.empty()) resolve_ = curl_slist_append(nullptr, address.resolved.c_str());
    for (size_t i = 0; i < users_.size(); ++i) {
      User& u = users_[i];
      u.shard = &shards_[i / static_cast<size_t>(kUsersPerShard)];
      setUp(u, address, resolve_);
      poller_.Attach(u.easy);
    }
  }

  ~Crowd() {
    for (User& u : users_) {
      curl_multi_remove_handle(u.shard->multi, u.easy);
      curl_easy_cleanup(u.easy);
    }
    for (Shard& s : shards_) curl_multi_cleanup(s.multi);  // closes the kept connections
    curl_slist_free_all(resolve_);
  }

  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  void Run() override {
    // Without an epoll set nothing could be waited on; the jobs stay for the
    // other loops, or fail at the end of the probe.
    if (poller_.Fd() < 0) return;
    for (User& u : users_)
      if (tally_.Take()) Arm(u);
    std::vector<epoll_event> events(1024);
    int running = 0;
    while (active_ > 0 && !tally_.Stopped()) {
      const int n = epoll_wait(poller_.Fd(), events.data(), static_cast<int>(events.size()),
                               tally_.Wait(WaitMs()));
      for (int i = 0; i < n; ++i) {
        const auto fd = static_cast<curl_socket_t>(events[i].data.u64 & 0xffffffffu);
        if (!poller_.Wanted(fd)) continue;
        Shard& s = shards_[events[i].data.u64 >> 32];
        curl_multi_socket_action(s.multi, fd, Poller::CurlFlags(events[i].events), &running);
        Collect(s);
      }
      const int64_t now = NowNs();
      for (Shard& s : shards_) {
        if (s.deadlineNs < 0 || now < s.deadlineNs) continue;
        s.deadlineNs = -1;
        curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        Collect(s);
      }
    }
  }

 private:
  void Arm(User& u) {
    restart(u);
    Add(u);
  }

  void Add(User& u) {
    if (curl_multi_add_handle(u.shard->multi, u.easy) != CURLM_OK) {
      tally_.Fail();  // no handle (out of memory): this user sends nothing more
      return;
    }
    ++active_;
  }

  void Collect(Shard& s) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      User* u = userOf(msg->easy_handle);
      const CURLcode result = msg->data.result;  // msg goes with the handle's removal
      curl_multi_remove_handle(s.multi, u->easy);
      --active_;
      if (record(tally_, *u, result))
        Add(*u);  // the same request, on to its next hop
      else if (tally_.Take())
        Arm(*u);
    }
  }

  int WaitMs() const {
    int64_t next = -1;
    for (const Shard& s : shards_)
      if (s.deadlineNs >= 0 && (next < 0 || s.deadlineNs < next)) next = s.deadlineNs;
    return crowd::WaitMsUntil(next);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* data, void*) {
    auto* s = static_cast<Shard*>(data);
    s->poller->Watch(s->index, fd, what);
    return 0;
  }

  static int OnTimer(CURLM*, long timeoutMs, void* data) {
    auto* s = static_cast<Shard*>(data);
    s->deadlineNs = timeoutMs < 0 ? -1 : NowNs() + int64_t{timeoutMs} * 1'000'000;
    return 0;
  }

  Poller poller_;  // outlives the multi handles, which close sockets through it
  std::vector<Shard> shards_;
  std::vector<User> users_;
  curl_slist* resolve_ = nullptr;
  int64_t active_ = 0;  // transfers in the multi handles
  Tally& tally_;
};

#else  // the portable loop

// curl_multi_poll waits on the sockets of one multi handle only, so this
// loop keeps its whole crowd in one: a single shard with a connection cache
// as large as the crowd. That cache costs more per request than the epoll
// loop's small ones, which matters for speed only, not for what is counted.
struct Shard {
  CURLM* multi = nullptr;
};

class Crowd : public crowd::Loop {
 public:
  Crowd(const Address& address, int64_t vu, Tally& tally) : tally_(tally) {
    users_.resize(static_cast<size_t>(vu));
    shard_.multi = curl_multi_init();
    // Room in the cache for a connection per user, and no cap on how many
    // are open at once.
    curl_multi_setopt(shard_.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(vu));
    curl_multi_setopt(shard_.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    curl_multi_setopt(shard_.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    if (!address.resolved.empty()) resolve_ = curl_slist_append(nullptr, address.resolved.c_str());
    for (User& u : users_) {
      u.shard = &shard_;
      setUp(u, address, resolve_);
    }
  }

  ~Crowd() {
    for (User& u : users_) {
      curl_multi_remove_handle(shard_.multi, u.easy);
      curl_easy_cleanup(u.easy);
    }
    curl_multi_cleanup(shard_.multi);  // closes the kept connections
    curl_slist_free_all(resolve_);
  }

  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  void Run() override {
    // Without a multi handle nothing could be sent; the jobs stay for the
    // other loops, or fail at the end of the probe.
    if (shard_.multi == nullptr) return;
    for (User& u : users_)
      if (tally_.Take()) Arm(u);
    int running = 0;
    while (active_ > 0 && !tally_.Stopped()) {
      if (curl_multi_perform(shard_.multi, &running) != CURLM_OK) {
        // A multi handle that cannot go on (out of memory) will never report
        // the requests in it done; they count as failed, and the jobs left
        // fail at the end of the probe.
        for (; active_ > 0; --active_) tally_.Fail();
        return;
      }
      Collect();
      if (active_ == 0) break;
      // curl shortens the wait to its own next timeout.
      int ready = 0;
      curl_multi_poll(shard_.multi, nullptr, 0, tally_.Wait(1000), &ready);
    }
  }

 private:
  void Arm(User& u) {
    restart(u);
    Add(u);
  }

  void Add(User& u) {
    if (curl_multi_add_handle(shard_.multi, u.easy) != CURLM_OK) {
      tally_.Fail();  // no handle (out of memory): this user sends nothing more
      return;
    }
    ++active_;
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(shard_.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      User* u = userOf(msg->easy_handle);
      const CURLcode result = msg->data.result;  // msg goes with the handle's removal
      curl_multi_remove_handle(shard_.multi, u->easy);
      --active_;
      if (record(tally_, *u, result))
        Add(*u);  // the same request, on to its next hop
      else if (tally_.Take())
        Arm(*u);
    }
  }

  Shard shard_;
  std::vector<User> users_;
  curl_slist* resolve_ = nullptr;
  int64_t active_ = 0;  // transfers in the multi handle
  Tally& tally_;
};

#endif

}  // namespace

// One loop per core, each with whole shards of the crowd: on two cores a
// crowd of a thousand gets through its step about a seventh sooner than on
// one loop (bench/README.md), and a few loops are enough for any crowd of
// the ladder. The cores are those this process may run on: a loop on a core
// outside its affinity mask would only take turns with another loop.
int64_t probeLoops(int64_t vu) {
  const int64_t cores = std::max<int64_t>(1, platform::LogicalCPUs());
  return std::clamp<int64_t>(std::min<int64_t>(cores, vu / kUsersPerShard), 1, 4);
}

Measurement probe(std::string_view target, int64_t vu, int64_t total, const StopRequest* stop) {
  if (vu <= 0) vu = 1;
  if (total < vu) total = vu;

  // A probe never fails, so curl's start is not checked here: should it
  // fail, the requests show it.
  (void)runner::http::StartCurl();
  const Address address = addressOf(target);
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
    ensureFileLimit(vu);
#if defined(KESTROVA_PROBE_PLAIN_LOOP)
    // One plain loop carries any crowd of the ladder with time to spare, and
    // a second one only made the target's accept queue the bottleneck: with
    // two loops feeding it, a one-worker server answered the connections it
    // had and left a third of a thousand new ones unaccepted past the limit.
    if (address.plainHTTP) crowds.push_back(crowd::PlainLoop(address, vu, tally));
#endif
    if (crowds.empty()) {
      const int64_t loops = probeLoops(vu);
      for (int64_t i = 0; i < loops; ++i)
        crowds.push_back(std::make_unique<Crowd>(address, vu / loops + (i < vu % loops ? 1 : 0), tally));
    }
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
