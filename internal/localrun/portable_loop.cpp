// The probe's portable loop, which every system has: one curl multi handle
// per loop, woken by curl_multi_poll, with curl's own sockets. It carries
// https on every system, and http where the plain loop is not built; the
// tests and benchmarks run it on http too.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/localrun/crowd.h"
#include "internal/localrun/curl_crowd.h"

namespace kestrova::localrun::crowd {
namespace {

struct Shard;

// One virtual user: its handle and what the current request has seen.
struct User : CurlRequest {
  Shard* shard = nullptr;
};

// curl_multi_poll waits on the sockets of one multi handle only, so this
// loop keeps its share of the crowd in one: a single shard with a
// connection cache as large as the share. The probe splits a crowd over a
// few such loops, each on a thread of its own, which keeps the caches small.
struct Shard {
  CURLM* multi = nullptr;
};

class Portable : public Loop {
 public:
  Portable(const Address& address, int64_t vu, Tally& tally) : tally_(tally) {
    users_.resize(static_cast<size_t>(vu));
    shard_.multi = curl_multi_init();
    // Room in the cache for a connection per user, and no cap on how many
    // are open at once.
    curl_multi_setopt(shard_.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(vu));
    curl_multi_setopt(shard_.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    curl_multi_setopt(shard_.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    if (!address.resolved.empty()) resolve_ = curl_slist_append(nullptr, address.resolved.c_str());
    for (size_t i = 0; i < users_.size(); ++i) {
      User& u = users_[i];
      u.index = static_cast<uint32_t>(i);
      u.dials = &due_;
      u.shard = &shard_;
      SetUp(u, address, resolve_);
    }
  }

  ~Portable() override {
    for (User& u : users_) {
      curl_multi_remove_handle(shard_.multi, u.easy);
      curl_easy_cleanup(u.easy);
    }
    curl_multi_cleanup(shard_.multi);  // closes the kept connections
    curl_slist_free_all(resolve_);
  }

  Portable(const Portable&) = delete;
  Portable& operator=(const Portable&) = delete;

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
      Redial();
      if (active_ == 0) break;
      // curl shortens the wait to its own next timeout.
      int wait = 1000;
      if (due_.Next() >= 0) wait = std::min(wait, WaitMsUntil(due_.Next()));
      int ready = 0;
      curl_multi_poll(shard_.multi, nullptr, 0, tally_.Wait(wait), &ready);
    }
  }

 private:
  void Arm(User& u) {
    Restart(u);
    Add(u);
  }

  void Add(User& u) {
    Try(u);
    if (curl_multi_add_handle(shard_.multi, u.easy) != CURLM_OK) {
      tally_.Fail();  // no handle (out of memory): this user sends nothing more
      return;
    }
    ++active_;
  }

  // Each try that opened a socket is looked at when the patience of its
  // handshake may be over (crowd.h): one whose handshake has not come back
  // is taken out, which closes its socket, and goes in again.
  void Redial() {
    const int64_t now = NowNs();
    Agenda::Entry due{};
    while (due_.Due(now, due)) {
      User& u = users_[due.index];
      if (u.gen != due.gen || u.connected) continue;  // long done, or up
      const int64_t at = redials_.DueAt(u.index, u.redials, u.dialNs, now);
      if (at > now || !Stuck(u, now)) {
        due_.At(at > now ? at : now + Redials::kFloorNs, u.index, u.gen);
        continue;
      }
      curl_multi_remove_handle(shard_.multi, u.easy);
      --active_;
      Again(u);
      Add(u);
    }
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(shard_.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      User* u = static_cast<User*>(RequestOf(msg->easy_handle));
      const CURLcode result = msg->data.result;  // msg goes with the handle's removal
      curl_multi_remove_handle(shard_.multi, u->easy);
      --active_;
      if (Record(tally_, redials_, *u, result))
        Add(*u);  // the same request, on to its next hop
      else if (tally_.Take())
        Arm(*u);
    }
  }

  Shard shard_;
  std::vector<User> users_;
  curl_slist* resolve_ = nullptr;
  Redials redials_;
  Agenda due_;  // tries to look at again
  int64_t active_ = 0;  // transfers in the multi handle
  Tally& tally_;
};

}  // namespace

std::unique_ptr<Loop> PortableLoop(const Address& address, int64_t vu, Tally& tally) {
  return std::make_unique<Portable>(address, vu, tally);
}

}  // namespace kestrova::localrun::crowd
