// The probe's epoll-curl loop: one curl easy handle per virtual user, the
// handles spread over a few multi handles ("shards") whose sockets all live
// in one event set, driven by curl_multi_socket_action. When a user's
// request ends its handle is taken out, the outcome recorded and the handle
// put back with the next job, so every user has a request in flight from
// the first moment to the last job. A connection goes back to its shard's
// cache when a request ends, and the user's next request rides it. It needs
// the platform's event set, so it runs where that is offered (Linux).
#include <curl/curl.h>

#include <memory>
#include <vector>

#include "internal/localrun/crowd.h"
#include "internal/localrun/curl_crowd.h"
#include "internal/localrun/poller.h"
#include "internal/platform/sockets.h"

namespace kestrova::localrun::crowd {
namespace {

struct Shard;

// One virtual user: its handle and what the current request has seen.
struct User : CurlRequest {
  Shard* shard = nullptr;
};

// Users are spread over several multi handles ("shards") that share one
// Poller.
struct Shard {
  CURLM* multi = nullptr;
  Poller* poller = nullptr;
  uint32_t index = 0;
  int64_t deadlineNs = -1;  // when curl wants its timeout action, or -1
};

class EpollCurl : public Loop {
 public:
  EpollCurl(const Address& address, int64_t vu, Tally& tally) : tally_(tally) {
    users_.resize(static_cast<size_t>(vu));
    shards_.resize(static_cast<size_t>((vu + kUsersPerShard - 1) / kUsersPerShard));
    for (size_t i = 0; i < shards_.size(); ++i) {
      Shard& s = shards_[i];
      s.index = static_cast<uint32_t>(i);
      s.poller = &poller_;
      s.multi = curl_multi_init();
      curl_multi_setopt(s.multi, CURLMOPT_SOCKETFUNCTION, &EpollCurl::OnSocket);
      curl_multi_setopt(s.multi, CURLMOPT_SOCKETDATA, &s);
      curl_multi_setopt(s.multi, CURLMOPT_TIMERFUNCTION, &EpollCurl::OnTimer);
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
      SetUp(u, address, resolve_);
      poller_.Attach(u.easy);
    }
  }

  ~EpollCurl() override {
    for (User& u : users_) {
      curl_multi_remove_handle(u.shard->multi, u.easy);
      curl_easy_cleanup(u.easy);
    }
    for (Shard& s : shards_) curl_multi_cleanup(s.multi);  // closes the kept connections
    curl_slist_free_all(resolve_);
  }

  EpollCurl(const EpollCurl&) = delete;
  EpollCurl& operator=(const EpollCurl&) = delete;

  void Run() override {
    // Without an event set nothing could be waited on; the jobs stay for
    // the other loops, or fail at the end of the probe.
    if (!poller_.Ok()) return;
    for (User& u : users_)
      if (tally_.Take()) Arm(u);
    std::vector<platform::SocketEvent> events(1024);
    int running = 0;
    while (active_ > 0 && !tally_.Stopped()) {
      const int n = poller_.Wait(events, tally_.Wait(WaitMs()));
      for (int i = 0; i < n; ++i) {
        const platform::SocketEvent& ev = events[static_cast<size_t>(i)];
        const auto fd = static_cast<curl_socket_t>(ev.data & 0xffffffffu);
        if (!poller_.Wanted(fd)) continue;
        Shard& s = shards_[ev.data >> 32];
        curl_multi_socket_action(s.multi, fd, Poller::CurlFlags(ev.events), &running);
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
    Restart(u);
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
      User* u = static_cast<User*>(RequestOf(msg->easy_handle));
      const CURLcode result = msg->data.result;  // msg goes with the handle's removal
      curl_multi_remove_handle(s.multi, u->easy);
      --active_;
      if (Record(tally_, *u, result))
        Add(*u);  // the same request, on to its next hop
      else if (tally_.Take())
        Arm(*u);
    }
  }

  int WaitMs() const {
    int64_t next = -1;
    for (const Shard& s : shards_)
      if (s.deadlineNs >= 0 && (next < 0 || s.deadlineNs < next)) next = s.deadlineNs;
    return WaitMsUntil(next);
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

}  // namespace

std::unique_ptr<Loop> EpollCurlLoop(const Address& address, int64_t vu, Tally& tally) {
  return std::make_unique<EpollCurl>(address, vu, tally);
}

}  // namespace kestrova::localrun::crowd
