// The epoll set behind the load probe's event loops; only the probe uses it.
#pragma once

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace kestrova::localrun {

// The epoll set that every socket of a crowd lives in. Between two
// requests on a kept connection curl stops watching the socket and then
// watches it again for the same event; a socket that curl opened through
// Open, and so will close through Close, stays in the set meanwhile
// ("parked"), which saves two epoll_ctl calls per request. Any other socket
// (a resolver's, say) is added and removed as curl asks.
class Poller {
 public:
  Poller() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Poller() { close(ep_); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  int Fd() const { return ep_; }

  // Has curl open and close `easy`'s sockets through this set.
  void Attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Poller::OnOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Poller::OnClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }

  // What an epoll event on one of curl's sockets tells curl_multi_socket_action.
  static int CurlFlags(uint32_t events) {
    int flags = 0;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
    if (events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events & EPOLLERR) flags |= CURL_CSELECT_ERR;
    return flags;
  }

  curl_socket_t Open(const curl_sockaddr& a) {
    const int fd = socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
    if (fd >= 0) At(fd) = Entry{.ours = true};
    return fd;
  }

  int Close(curl_socket_t fd) {
    At(fd) = Entry{};  // closing also takes it out of the set
    return close(fd);
  }

  // What curl's socket callback asks for `fd`, on behalf of one shard.
  void Watch(uint32_t shard, curl_socket_t fd, int what) {
    Entry& e = At(fd);
    if (what == CURL_POLL_REMOVE) {
      if (e.ours && e.inSet) {
        e.parked = true;
        return;
      }
      epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      e.inSet = false;
      return;
    }
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    e.parked = false;
    if (e.ours && e.inSet && e.events == events && e.shard == shard) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (uint64_t{shard} << 32) | static_cast<uint32_t>(fd);
    // A socket that is not ours may have been closed and its number reused
    // behind our back, so the set may not hold what the entry says.
    if (epoll_ctl(ep_, e.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (errno == ENOENT)
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      else if (errno == EEXIST)
        epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    }
    e.inSet = true;
    e.events = events;
    e.shard = shard;
  }

  // False for an event on a parked socket (its peer closed it, most
  // likely), which then leaves the set; curl finds out when it reuses it.
  bool Wanted(curl_socket_t fd) {
    Entry& e = At(fd);
    if (!e.parked) return true;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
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

  int ep_;
  std::vector<Entry> fds_;
};

}  // namespace kestrova::localrun
