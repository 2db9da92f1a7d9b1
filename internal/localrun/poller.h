// The event set behind the probe's epoll-curl loop; only that loop uses it.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <vector>

#include "internal/platform/sockets.h"

namespace kestrova::localrun {

// The event set that every socket of a crowd lives in. Between two
// requests on a kept connection curl stops watching the socket and then
// watches it again for the same event; a socket that curl opened through
// Open, and so will close through Close, stays in the set meanwhile
// ("parked"), which saves two system calls per request. Any other socket
// (a resolver's, say) is added and removed as curl asks.
class Poller {
 public:
  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool Ok() const { return set_.Ok(); }
  // Up to out.size() events: what Wait of the set gives.
  int Wait(std::vector<platform::SocketEvent>& out, int timeoutMs) { return set_.Wait(out, timeoutMs); }

  // Has curl open and close `easy`'s sockets through this set.
  void Attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Poller::OnOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Poller::OnClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }

  // What an event on one of curl's sockets tells curl_multi_socket_action.
  static int CurlFlags(uint32_t events) {
    int flags = 0;
    if (events & (platform::kCanRead | platform::kHungUp | platform::kPeerClosed)) flags |= CURL_CSELECT_IN;
    if (events & platform::kCanWrite) flags |= CURL_CSELECT_OUT;
    if (events & platform::kSocketError) flags |= CURL_CSELECT_ERR;
    return flags;
  }

  curl_socket_t Open(const curl_sockaddr& a) {
    const platform::Socket s = platform::OpenSocket(a.family, a.socktype, a.protocol);
    if (s == platform::kNoSocket) return CURL_SOCKET_BAD;
    const auto fd = static_cast<curl_socket_t>(s);
    At(fd) = Entry{.ours = true};
    return fd;
  }

  int Close(curl_socket_t fd) {
    At(fd) = Entry{};  // closing also takes it out of the set
    platform::ReleaseSocket(static_cast<platform::Socket>(fd));
    return 0;
  }

  // What curl's socket callback asks for `fd`, on behalf of one shard.
  void Watch(uint32_t shard, curl_socket_t fd, int what) {
    Entry& e = At(fd);
    const auto sock = static_cast<platform::Socket>(fd);
    if (what == CURL_POLL_REMOVE) {
      if (e.ours && e.inSet) {
        e.parked = true;
        return;
      }
      set_.Remove(sock);
      e.inSet = false;
      return;
    }
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= platform::kCanRead;
    if (what & CURL_POLL_OUT) events |= platform::kCanWrite;
    e.parked = false;
    if (e.ours && e.inSet && e.events == events && e.shard == shard) return;
    const uint64_t data = (uint64_t{shard} << 32) | static_cast<uint32_t>(fd);
    // A socket that is not ours may have been closed and its number reused
    // behind our back, so the set may not hold what the entry says; Add and
    // Modify each still do what is meant.
    if (e.inSet)
      set_.Modify(sock, events, data);
    else
      set_.Add(sock, events, data);
    e.inSet = true;
    e.events = events;
    e.shard = shard;
  }

  // False for an event on a parked socket (its peer closed it, most
  // likely), which then leaves the set; curl finds out when it reuses it.
  bool Wanted(curl_socket_t fd) {
    Entry& e = At(fd);
    if (!e.parked) return true;
    set_.Remove(static_cast<platform::Socket>(fd));
    e.inSet = false;
    e.parked = false;
    return false;
  }

 private:
  static curl_socket_t OnOpen(void* data, curlsocktype, curl_sockaddr* address) {
    return static_cast<Poller*>(data)->Open(*address);
  }
  static int OnClose(void* data, curl_socket_t fd) { return static_cast<Poller*>(data)->Close(fd); }

  struct Entry {
    bool ours = false;
    bool inSet = false;
    bool parked = false;
    uint32_t events = 0;
    uint32_t shard = 0;
  };

  Entry& At(curl_socket_t fd) {
    const auto i = static_cast<size_t>(fd);
    if (i >= fds_.size()) fds_.resize(i + 256);
    return fds_[i];
  }

  platform::EventSet set_;
  std::vector<Entry> fds_;
};

}  // namespace kestrova::localrun
