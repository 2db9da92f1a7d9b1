// Sockets that are the same on every system, over sockets_system.h: name
// lookups, and the event set on poll(2) or WSAPoll.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "internal/platform/sockets_system.h"

namespace kestrova::platform {
namespace {

// The bits a poll entry watches for. WSAPoll refuses (WSAEINVAL) any but
// POLLRDNORM, POLLRDBAND and POLLWRNORM; POLLRDHUP is Linux's own, and
// tells the peer's end apart from mere data.
short toPoll(uint32_t events) {
  short e = 0;
#if defined(_WIN32)
  if (events & kCanRead) e |= POLLRDNORM;
  if (events & kCanWrite) e |= POLLWRNORM;
#else
  if (events & kCanRead) e |= POLLIN;
#if defined(POLLRDHUP)
  if (events & kCanRead) e |= POLLRDHUP;
#endif
  if (events & kCanWrite) e |= POLLOUT;
#endif
  return e;
}

uint32_t fromPoll(short e) {
  uint32_t events = 0;
  if (e & (POLLIN | POLLRDNORM)) events |= kCanRead;
  if (e & (POLLOUT | POLLWRNORM)) events |= kCanWrite;
  if (e & POLLERR) events |= kSocketError;
#if defined(_WIN32)
  // WSAPoll says POLLHUP when the peer's end arrives, whether or not this
  // side has ended its own.
  if (e & POLLHUP) events |= kHungUp | kPeerClosed;
#else
  if (e & POLLHUP) events |= kHungUp;
#if defined(POLLRDHUP)
  if (e & POLLRDHUP) events |= kPeerClosed;
#endif
#endif
  return events;
}

// A level-triggered set as an array for the system's poll, with each
// socket's place in it kept in a map so that Add, Modify and Remove cost
// the same however many sockets it holds; a wait is one pass over them all.
//
// On Windows this is WSAPoll, which before Windows 10 version 2004 did not
// report a connection that was refused: the socket stays silent, neither
// writable nor in error. A crowd's loop gives up on every request after its
// own limit anyway, so such a connection fails at that limit rather than
// at once.
class PollSet final : public EventSet::Impl {
 public:
  bool Add(Socket sock, uint32_t events, uint64_t data) override {
    const auto [at, fresh] = at_.try_emplace(sock, entries_.size());
    if (!fresh) {
      Set(at->second, events, data);
      return true;
    }
    pollfd entry{};
    entry.fd = static_cast<decltype(entry.fd)>(sock);
    entry.events = toPoll(events);
    entries_.push_back(entry);
    data_.push_back(data);
    return true;
  }

  bool Modify(Socket sock, uint32_t events, uint64_t data) override {
    const auto at = at_.find(sock);
    if (at == at_.end()) return Add(sock, events, data);
    Set(at->second, events, data);
    return true;
  }

  void Remove(Socket sock) override {
    const auto at = at_.find(sock);
    if (at == at_.end()) return;
    const size_t i = at->second;
    at_.erase(at);
    const size_t last = entries_.size() - 1;
    if (i != last) {
      entries_[i] = entries_[last];
      data_[i] = data_[last];
      at_[static_cast<Socket>(entries_[i].fd)] = i;
    }
    entries_.pop_back();
    data_.pop_back();
  }

  int Wait(std::vector<SocketEvent>& out, int timeoutMs) override {
    if (entries_.empty()) {
      // Nothing could ever be reported (WSAPoll refuses an empty array);
      // only the time passes.
      if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return 0;
    }
    if (out.empty()) return 0;
    const int ready = PollSockets(entries_.data(), entries_.size(), timeoutMs);
    if (ready <= 0) return 0;
    // The pass starts where the last full one stopped, so that a few busy
    // sockets early in the array cannot keep the rest waiting when more are
    // ready than `out` holds.
    const size_t n = entries_.size();
    if (start_ >= n) start_ = 0;
    size_t filled = 0;
    size_t seen = 0;
    stale_.clear();
    for (size_t k = 0; k < n && filled < out.size() && seen < static_cast<size_t>(ready); ++k) {
      const size_t i = (start_ + k) % n;
      const short got = entries_[i].revents;
      if (got == 0) continue;
      ++seen;
      if (got & POLLNVAL) {
        // Closed without being removed first: nothing more can come of it.
        stale_.push_back(static_cast<Socket>(entries_[i].fd));
        continue;
      }
      out[filled++] = {data_[i], fromPoll(got)};
      if (filled == out.size()) start_ = (i + 1) % n;
    }
    for (const Socket sock : stale_) Remove(sock);
    return static_cast<int>(filled);
  }

 private:
  void Set(size_t i, uint32_t events, uint64_t data) {
    entries_[i].events = toPoll(events);
    entries_[i].revents = 0;
    data_[i] = data;
  }

  std::vector<pollfd> entries_;
  std::vector<uint64_t> data_;  // each entry's caller's value, at the same index
  std::unordered_map<Socket, size_t> at_;
  size_t start_ = 0;
  std::vector<Socket> stale_;
};

}  // namespace

bool EventSet::Available(Kind kind) { return kind == Kind::kPoll || SystemSetAvailable(); }

EventSet::EventSet(Kind kind) {
  if (kind == Kind::kSystem)
    impl_ = OpenSystemSet();
  else if (StartSockets())
    impl_ = std::make_unique<PollSet>();
}

EventSet::~EventSet() = default;

bool EventSet::Add(Socket sock, uint32_t events, uint64_t data) {
  return impl_ != nullptr && impl_->Add(sock, events, data);
}

bool EventSet::Modify(Socket sock, uint32_t events, uint64_t data) {
  return impl_ != nullptr && impl_->Modify(sock, events, data);
}

void EventSet::Remove(Socket sock) {
  if (impl_ != nullptr) impl_->Remove(sock);
}

int EventSet::Wait(std::vector<SocketEvent>& out, int timeoutMs) {
  return impl_ != nullptr ? impl_->Wait(out, timeoutMs) : 0;
}

bool IsNumericHost(const std::string& host) {
  if (!StartSockets()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

std::vector<PeerAddress> ResolveStream(const std::string& host, const std::string& port) {
  std::vector<PeerAddress> peers;
  if (!StartSockets()) return peers;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return peers;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    PeerAddress p;
    if (a->ai_addrlen > p.bytes.size()) continue;
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
      continue;
    std::memcpy(p.bytes.data(), a->ai_addr, a->ai_addrlen);
    p.size = static_cast<uint32_t>(a->ai_addrlen);
    p.family = a->ai_family;
    p.ipv6 = a->ai_family == AF_INET6;
    p.text = text;
    peers.push_back(std::move(p));
  }
  freeaddrinfo(found);
  return peers;
}

}  // namespace kestrova::platform
