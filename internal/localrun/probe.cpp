// The probe drives its whole crowd from one event loop: one curl easy
// handle per virtual user, all in one multi handle, and one epoll set that
// the multi handle's sockets live in. When a user's request ends, its handle
// is taken out, the outcome recorded and the handle put back with the next
// job, so a crowd of a thousand costs a thousand sockets, not a thousand
// threads, and every user's request is in flight from the first moment.
// Connections come back to the multi handle's cache when a request ends, so
// the next request of any user rides an idle keep-alive connection.
#include "internal/localrun/probe.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/text.h"

namespace kestrova::localrun {
namespace {

constexpr double kFailureMs = 2000.0;
constexpr long kLimitMs = 2000;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Each user holds one socket, and the loop a few descriptors of its own.
void EnsureFileLimit(int64_t sockets) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t need = static_cast<rlim_t>(sockets) + 64;
  if (lim.rlim_cur >= need || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the probe needs to know about an address before sending anything.
struct Address {
  bool ok = false;
  std::string url;       // the target, unchanged
  std::string resolved;  // "host:port:addr,..." for curl's resolve list, or empty
};

bool IsHttpScheme(const char* scheme) {
  return EqualFold(scheme, "http") || EqualFold(scheme, "https");
}

// Looks the host name up once, so that a crowd of a thousand does not start
// a thousand lookups before curl's own DNS cache holds the answer.
std::string ResolveOnce(const std::string& host, const std::string& port) {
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
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    if (!first) entry += ",";
    entry += a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    first = false;
  }
  freeaddrinfo(found);
  return first ? "" : entry;
}

// curl would otherwise guess "http://" for an address without a scheme;
// such an address is malformed here, as is any scheme but http and https.
Address Parse(std::string_view target) {
  Address a;
  if (target.empty() || target.find('\0') != std::string_view::npos) return a;
  a.url = std::string(target);
  CURLU* u = curl_url();
  if (u == nullptr) return a;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, a.url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && IsHttpScheme(scheme) &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    a.ok = true;
    a.resolved = ResolveOnce(host, port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return a;
}

struct Tally {
  std::vector<double> latencies;
  int64_t errors = 0;

  void Fail() {
    ++errors;
    latencies.push_back(kFailureMs);
  }
  void Answer(long status, double ms) {
    if (status >= 500) {
      Fail();
      return;
    }
    latencies.push_back(ms);
  }
};

// One virtual user: its handle and what the current request has seen.
struct User {
  CURL* easy = nullptr;
  int64_t startNs = 0;
  long status = 0;         // of the latest status line
  bool redirect = false;   // that response is one curl will follow
  bool answered = false;   // the final response's headers have all arrived
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Tells a final response from one that curl follows to the next address, so
// that a redirect into a dead address counts as no response.
size_t OnHeader(char* line, size_t size, size_t n, void* data) {
  auto* u = static_cast<User*>(data);
  const size_t len = size * n;
  if (len >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
    const char* sp = static_cast<const char*>(std::memchr(line, ' ', len));
    u->status = sp != nullptr ? std::strtol(sp + 1, nullptr, 10) : 0;
    u->redirect = false;
    u->answered = false;
  } else if (len >= 9 && strncasecmp(line, "location:", 9) == 0) {
    const int s = static_cast<int>(u->status);
    u->redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  } else if ((len == 2 && line[0] == '\r') || (len == 1 && line[0] == '\n')) {
    u->answered = !u->redirect && u->status >= 200;
  }
  return len;
}

class Crowd {
 public:
  Crowd(const Address& address, int64_t vu, int64_t total, Tally& tally)
      : remaining_(total), tally_(tally) {
    users_.resize(static_cast<size_t>(vu));
    multi_ = curl_multi_init();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Crowd::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Crowd::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(vu));
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    if (!address.resolved.empty()) resolve_ = curl_slist_append(nullptr, address.resolved.c_str());
    for (User& u : users_) {
      u.easy = curl_easy_init();
      CURL* e = u.easy;
      curl_easy_setopt(e, CURLOPT_URL, address.url.c_str());
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kLimitMs);
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_PROXY, "");  // measure the app, not a proxy on the way
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &u);
      curl_easy_setopt(e, CURLOPT_PRIVATE, &u);
      if (resolve_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
    }
  }

  ~Crowd() {
    for (User& u : users_) {
      curl_multi_remove_handle(multi_, u.easy);
      curl_easy_cleanup(u.easy);
    }
    curl_multi_cleanup(multi_);
    curl_slist_free_all(resolve_);
    close(ep_);
  }

  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  void Run() {
    for (User& u : users_) Arm(u);
    std::vector<epoll_event> events(1024);
    int running = 0;
    while (active_ > 0) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), WaitMs());
      for (int i = 0; i < n; ++i) {
        const uint32_t ev = events[i].events;
        int flags = 0;
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
        if (ev & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (ev & EPOLLERR) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, events[i].data.fd, flags, &running);
      }
      if (deadlineNs_ >= 0 && NowNs() >= deadlineNs_) {
        deadlineNs_ = -1;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      Collect();
    }
  }

 private:
  void Arm(User& u) {
    --remaining_;
    ++active_;
    u.status = 0;
    u.redirect = false;
    u.answered = false;
    u.startNs = NowNs();
    curl_multi_add_handle(multi_, u.easy);
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      User* u = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&u));
      const double ms = static_cast<double>(NowNs() - u->startNs) / 1e6;
      // An error after the final headers is one while reading the body (the
      // limit passing, a cut connection); the request still has its answer.
      if (msg->data.result == CURLE_OK || u->answered) {
        long status = 0;
        curl_easy_getinfo(u->easy, CURLINFO_RESPONSE_CODE, &status);
        tally_.Answer(status, ms);
      } else {
        tally_.Fail();
      }
      curl_multi_remove_handle(multi_, u->easy);
      --active_;
      if (remaining_ > 0) Arm(*u);
    }
  }

  int WaitMs() const {
    if (deadlineNs_ < 0) return -1;
    const int64_t left = deadlineNs_ - NowNs();
    if (left <= 0) return 0;
    return static_cast<int>((left + 999'999) / 1'000'000);
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* data, void*) {
    auto* self = static_cast<Crowd*>(data);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->ep_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    if (epoll_ctl(self->ep_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
      epoll_ctl(self->ep_, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  static int OnTimer(CURLM*, long timeoutMs, void* data) {
    auto* self = static_cast<Crowd*>(data);
    self->deadlineNs_ = timeoutMs < 0 ? -1 : NowNs() + int64_t{timeoutMs} * 1'000'000;
    return 0;
  }

  std::vector<User> users_;
  CURLM* multi_ = nullptr;
  curl_slist* resolve_ = nullptr;
  int ep_ = -1;
  int64_t deadlineNs_ = -1;
  int64_t remaining_;  // jobs not yet taken
  int64_t active_ = 0; // handles in the multi handle
  Tally& tally_;
};

}  // namespace

Measurement probe(std::string_view target, int64_t vu, int64_t total) {
  if (vu <= 0) vu = 1;
  if (total < vu) total = vu;

  GlobalInit();
  const Address address = Parse(target);
  Tally tally;
  tally.latencies.reserve(static_cast<size_t>(total));

  const int64_t startNs = NowNs();
  if (!address.ok) {
    for (int64_t i = 0; i < total; ++i) tally.Fail();
  } else {
    EnsureFileLimit(vu);
    Crowd crowd(address, vu, total, tally);
    crowd.Run();
  }
  std::sort(tally.latencies.begin(), tally.latencies.end());

  Measurement m;
  m.virtualUsers = vu;
  m.completedRequests = static_cast<int64_t>(tally.latencies.size()) - tally.errors;
  m.wallClockMs = (NowNs() - startNs) / 1'000'000;
  m.cpuPercent = -1;
  m.p50Ms = percentile(tally.latencies, 0.5);
  m.p95Ms = percentile(tally.latencies, 0.95);
  m.p99Ms = percentile(tally.latencies, 0.99);
  m.errorRate = static_cast<double>(tally.errors) / static_cast<double>(max(total, 1));
  return m;
}

double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const double index = p * static_cast<double>(values.size() - 1);
  return values[static_cast<size_t>(index)];
}

int64_t max(int64_t a, int64_t b) { return a > b ? a : b; }

JsonMap Measurement::toJSON() const {
  JsonMap j = JsonMap::object();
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
