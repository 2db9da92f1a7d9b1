// The load target of tests and benchmarks: one epoll thread, each request
// answered by its number's plan.
#include "internal/testutil/target_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <queue>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::testutil {
namespace {

using Clock = std::chrono::steady_clock;

// Epoll events carry an id rather than a descriptor. These two are reserved, and connection ids
// count up from 2 (nextId), so a late event cannot reach a newer connection that happens to reuse
// a closed one's descriptor number.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;

// A crowd of a thousand users holds a thousand sockets on each side.
void RaiseFileLimit() {
  // Lifts the soft limit to the hard one for the whole process, so a client in the same process
  // gains too. A failure is ignored and the old limit stays.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Looks for the token anywhere in the value of the first header of that name. The needle starts
// with the line break before the name, so neither the request line nor the middle of another value
// can match as a name. `head` has to keep the line break that ends its last header.
bool HasToken(std::string_view head, std::string_view name, std::string_view token) {
  // Header names and the token compare case-insensitively; enough for tests.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string h = lower(head);
  const std::string needle = "\r\n" + lower(name) + ":";
  size_t at = h.find(needle);
  if (at == std::string::npos) return false;
  size_t end = h.find("\r\n", at + needle.size());
  return h.substr(at + needle.size(), end - at - needle.size()).find(lower(token)) != std::string::npos;
}

size_t ContentLength(std::string_view head) {
  std::string h(head);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = h.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text: two line-break characters and the 15 of
  // "content-length:". strtoull skips the blanks after it and stops at the first character that is
  // no digit.
  return std::strtoull(h.c_str() + at + 17, nullptr, 10);
}

// Microseconds, exact below 256 and then in 128 buckets per doubling (under
// 1% wide), so any number of samples takes the same 60 KiB.
class Histogram {
 public:
  void Add(uint64_t us) {
    ++counts_[Index(us)];
    ++n_;
    max_ = std::max(max_, us);
  }
  int64_t Count() const { return static_cast<int64_t>(n_); }
  uint64_t Max() const { return max_; }
  // The middle of the bucket that holds the sample of this rank, never above the largest.
  double Quantile(double q) const {
    if (n_ == 0) return 0;
    // Rounds the rank up, so the median of 3 samples is the 2nd (1.5 + 0.999999 cut to 2), while
    // the 0.99 quantile of 100 stays the 99th. The lower bound of 1 keeps a tiny q from asking for
    // rank 0, which the first bucket would satisfy even when empty.
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(n_) + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(Mid(i), static_cast<double>(max_));
    }
    return static_cast<double>(max_);
  }

 private:
  static constexpr size_t kExact = 256;
  static constexpr size_t kSub = 128;
  // From 256 on, the shift e leaves the top 8 bits, a value from 128 to 255, whose low 7 bits pick
  // the bucket within the doubling. For 1000: bit width 10, e = 2, 1000 >> 2 = 250, so the index
  // is 256 + 128 + 122 = 506. A full 64-bit value gives e = 56 and lands in the last bucket, which
  // is why the array has 56 doublings.
  static size_t Index(uint64_t v) {
    if (v < kExact) return v;
    const int e = std::bit_width(v) - 8;
    return kExact + static_cast<size_t>(e - 1) * kSub + static_cast<size_t>((v >> e) - kSub);
  }
  // Inverse of Index, and it must change together with it. For 506: k = 250, e = 2, low = (122 +
  // 128) * 4 = 1000. The bucket holds 1000 to 1003, so the middle is 1001.5.
  static double Mid(size_t i) {
    if (i < kExact) return static_cast<double>(i);
    const size_t k = i - kExact;
    const int e = static_cast<int>(k / kSub) + 1;
    const double low = std::ldexp(static_cast<double>(k % kSub + kSub), e);
    return low + (std::ldexp(1.0, e) - 1) / 2;
  }
  std::array<uint64_t, kExact + 56 * kSub> counts_{};
  uint64_t n_ = 0;
  uint64_t max_ = 0;
};

// The kernel stamps received data with the real-time clock, so the
// target's own stamps use it too.
int64_t RealNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads like read(2) and also gives when the kernel received the data, or
// now when it gave no stamp.
ssize_t ReadStamped(int fd, char* buf, size_t size, int64_t& stampNs) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &msg, 0);
  // Leaves stampNs alone when nothing was read. OnReadable reads until the socket is empty, and
  // that last failing call must not wipe the stamp of the data before it.
  if (got <= 0) return got;
  stampNs = 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
    if (cm->cmsg_len < CMSG_LEN(sizeof(timespec))) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
    stampNs = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  if (stampNs == 0) stampNs = RealNowNs();
  return got;
}

// A connection goes from Reading to Writing, by way of Waiting when the answer is delayed or
// gathered, and back to Reading once the answer is sent. Stalled has no way out but Close. Bytes
// that arrive outside Reading are only buffered.
enum class State { Reading, Waiting, Writing, Stalled };

struct Conn {
  int fd = -1;
  State state = State::Reading;
  // Bytes received but not yet taken as a request. With pipelining it can hold several requests,
  // which NextRequest removes one at a time.
  std::string in;
  std::string out;
  // How much of `out` the kernel has accepted, so that a partial send resumes where it stopped.
  size_t outAt = 0;
  bool inFlight = false;
  bool closeAfter = false;
  bool http10 = false;
  bool held = false;  // waiting for the rest of its gathering
  uint64_t gen = 0;  // bumped per request so stale timers are ignored
  Behaviour pending;
  // With timing: the stamp of the latest read, the end of writing the
  // previous answer (0 when there is none to count from), and whether a
  // request came on this connection yet.
  int64_t readAtNs = 0;
  int64_t answeredAtNs = 0;
  bool sentFirst = false;
};

struct Timer {
  Clock::time_point due;
  uint64_t id;
  uint64_t gen;
  // Reversed by std::greater in the priority queue, this puts the timer that is due soonest on
  // top.
  bool operator>(const Timer& o) const { return due > o.due; }
};

}  // namespace

// The loop's thread alone touches the connections, timers, held list and inFlight once it runs, so
// they need no lock. Other threads read only the atomics, the fields guarded by timingMu, and
// values set before the thread starts.
struct TargetServer::Impl {
  Plan plan;
  bool timing = false;
  int listenFd = -1;
  int wakeFd = -1;
  int ep = -1;
  int port = 0;
  std::thread loop;
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> peak{0};
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> ungathered{0};
  int64_t inFlight = 0;
  std::vector<std::pair<uint64_t, uint64_t>> held;  // id and gen of held requests
  uint64_t nextId = 2;
  std::unordered_map<uint64_t, Conn> conns;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;

  // Written on the loop's thread, read by Timings().
  mutable std::mutex timingMu;
  int64_t timedConns = 0;
  int64_t firstArrivalNs = std::numeric_limits<int64_t>::max();
  int64_t lastFirstArrivalNs = 0;
  Histogram turnaround;

  void Run();
  void Accept();
  void OnReadable(uint64_t id, Conn& c);
  void OnWritable(uint64_t id, Conn& c);
  void NextRequest(uint64_t id, Conn& c);
  void Answer(uint64_t id, Conn& c);
  void Hold(uint64_t id, Conn& c);
  void Flush(uint64_t id, Conn& c);
  void EndRequest(Conn& c);
  void Close(uint64_t id);
  void Watch(uint64_t id, Conn& c, bool writable);
  void NoteArrival(Conn& c);
  int TimeoutMs() const;
};

TargetServer::TargetServer(Plan plan, TargetOptions options) : impl_(std::make_unique<Impl>()) {
  RaiseFileLimit();
  Impl& s = *impl_;
  s.plan = std::move(plan);
  s.timing = options.timing;
  s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listenFd, 4096) != 0) {
    std::perror("target server");
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s.ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  epoll_ctl(s.ep, EPOLL_CTL_ADD, s.listenFd, &ev);
  ev.data.u64 = kWakeId;
  epoll_ctl(s.ep, EPOLL_CTL_ADD, s.wakeFd, &ev);
  // Started last, because Run uses the descriptors, plan and timing flag without a lock. The
  // captured reference stays good because Impl lives on the heap and the destructor joins the
  // thread before Impl is freed.
  s.loop = std::thread([&s] { s.Run(); });
}

TargetServer::~TargetServer() {
  // Makes the wake descriptor readable, on which Run returns. Only after the join may the
  // connections be walked and the descriptors closed, since until then the loop may still be using
  // them.
  uint64_t one = 1;
  (void)!write(impl_->wakeFd, &one, sizeof one);
  impl_->loop.join();
  for (auto& [id, c] : impl_->conns) close(c.fd);
  close(impl_->listenFd);
  close(impl_->wakeFd);
  close(impl_->ep);
}

int TargetServer::Port() const { return impl_->port; }
std::string TargetServer::Origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}
int64_t TargetServer::Requests() const { return impl_->requests.load(); }
int64_t TargetServer::PeakInFlight() const { return impl_->peak.load(); }
int64_t TargetServer::Connections() const { return impl_->connections.load(); }
int64_t TargetServer::Ungathered() const { return impl_->ungathered.load(); }

Timing TargetServer::Timings() const {
  const Impl& s = *impl_;
  std::lock_guard lock(s.timingMu);
  Timing t;
  t.connections = s.timedConns;
  // Without a timed connection firstArrivalNs still holds its starting maximum, so the subtraction
  // would give nonsense; the spread then stays 0.
  if (s.timedConns > 0) t.firstArrivalSpreadMs = static_cast<double>(s.lastFirstArrivalNs - s.firstArrivalNs) / 1e6;
  t.turnarounds = s.turnaround.Count();
  // The histogram counts microseconds, hence the division by a thousand to get milliseconds.
  t.turnaroundP50Ms = s.turnaround.Quantile(0.50) / 1e3;
  t.turnaroundP99Ms = s.turnaround.Quantile(0.99) / 1e3;
  t.turnaroundMaxMs = static_cast<double>(s.turnaround.Max()) / 1e3;
  return t;
}

TargetServer::Plan TargetServer::Always(Behaviour b) {
  return [b](int64_t) { return b; };
}

int TargetServer::Impl::TimeoutMs() const {
  if (timers.empty()) return -1;
  // Rounded up, since cutting 0.3 ms down to 0 would make epoll_wait return at once, over and
  // over, until the timer is due. A timer already past gives 0, and no timer gives -1, which waits
  // for events alone.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.top().due - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void TargetServer::Impl::Run() {
  std::vector<epoll_event> events(512);
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), TimeoutMs());
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      if (id == kListenId) {
        Accept();
        continue;
      }
      auto it = conns.find(id);
      // An earlier event of the same batch may have closed this connection, for instance when a
      // completed gathering answers several others.
      if (it == conns.end()) continue;
      if (events[i].events & EPOLLOUT) OnWritable(id, it->second);
      // Looked up again because OnWritable can finish the answer and close the connection, which
      // would leave the old iterator dangling.
      it = conns.find(id);
      if (it != conns.end() && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        OnReadable(id, it->second);
    }
    const auto now = Clock::now();
    while (!timers.empty() && timers.top().due <= now) {
      Timer t = timers.top();
      timers.pop();
      auto it = conns.find(t.id);
      // Timers are not removed when their request ends early; they are recognised here as stale. A
      // gathered request answered in time, for example, leaves its limit timer behind, and by then
      // the connection is gone, has a newer gen or is no longer Waiting.
      if (it == conns.end() || it->second.gen != t.gen || it->second.state != State::Waiting) continue;
      // Still held when its timer fires means the gathering did not fill up in time. An ordinary
      // delayed request has `held` false and is just answered.
      if (it->second.held) {
        it->second.held = false;
        ungathered.fetch_add(1);
      }
      Answer(t.id, it->second);
    }
  }
}

void TargetServer::Impl::Accept() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: the client sees a wait
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (timing) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    const uint64_t id = nextId++;
    Conn& c = conns[id];
    c.fd = fd;
    connections.fetch_add(1);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
}

// Replaces the whole event set, so reading has to be named each time. Writability is asked for
// only while an answer is stuck: epoll is level-triggered here, and an idle socket is nearly
// always writable, so the loop would spin.
void TargetServer::Impl::Watch(uint64_t id, Conn& c, bool writable) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
  ev.data.u64 = id;
  epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
}

void TargetServer::Impl::OnReadable(uint64_t id, Conn& c) {
  char buf[16384];
  for (;;) {
    ssize_t got = timing ? ReadStamped(c.fd, buf, sizeof buf, c.readAtNs) : read(c.fd, buf, sizeof buf);
    if (got > 0) {
      c.in.append(buf, static_cast<size_t>(got));
      continue;
    }
    // Nothing is lost by stopping on an interrupted read, because epoll reports the socket again
    // while data remains.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
    Close(id);  // the peer closed or the socket failed
    return;
  }
  // In the other states a request is already being served, so the new bytes wait in `in` until
  // Flush calls NextRequest. This keeps answers in the order of their requests.
  if (c.state == State::Reading) NextRequest(id, c);
}

// Takes one whole request, head and body, from the buffer and starts its answer, or returns and
// waits for more bytes. It may close the connection, so callers must not use `c` afterwards.
void TargetServer::Impl::NextRequest(uint64_t id, Conn& c) {
  const size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // Keeps the line break of the last header, which HasToken needs to find where that value ends.
  const std::string_view head(c.in.data(), end + 2);
  const size_t size = end + 4 + ContentLength(head);
  if (c.in.size() < size) return;
  // HTTP/1.0 clients keep a connection only when both sides say so.
  const size_t lineEnd = head.find("\r\n");
  c.http10 = head.substr(0, lineEnd).ends_with("HTTP/1.0");
  c.closeAfter = c.http10 ? !HasToken(head, "connection", "keep-alive")
                          : HasToken(head, "connection", "close");
  // `head` points into this buffer, so it must not be used past here.
  c.in.erase(0, size);
  if (timing) NoteArrival(c);

  const int64_t n = requests.fetch_add(1) + 1;
  c.inFlight = true;
  ++inFlight;
  // A plain load and store is enough, since this thread is the only writer.
  if (inFlight > peak.load()) peak.store(inFlight);
  c.pending = plan(n);
  // Invalidates timers and held entries left from this connection's earlier requests.
  ++c.gen;
  if (c.pending.drop) {
    Close(id);
    return;
  }
  if (c.pending.gather > 0) {
    Hold(id, c);
    return;
  }
  if (c.pending.delayMs > 0) {
    c.state = State::Waiting;
    timers.push({Clock::now() + std::chrono::milliseconds(c.pending.delayMs), id, c.gen});
    return;
  }
  Answer(id, c);
}

void TargetServer::Impl::NoteArrival(Conn& c) {
  std::lock_guard lock(timingMu);
  // The arrival is the stamp of the latest read, so a request that came in pieces counts from the
  // read that completed it. A connection's first request feeds only the spread, as there is no
  // earlier answer to measure from.
  if (!c.sentFirst) {
    c.sentFirst = true;
    ++timedConns;
    firstArrivalNs = std::min(firstArrivalNs, c.readAtNs);
    lastFirstArrivalNs = std::max(lastFirstArrivalNs, c.readAtNs);
  } else if (c.answeredAtNs > 0) {
    // A request sent before the answer was read (pipelined) counts as no delay.
    turnaround.Add(static_cast<uint64_t>(std::max<int64_t>(0, c.readAtNs - c.answeredAtNs)) / 1000);
  }
  c.answeredAtNs = 0;
}

void TargetServer::Impl::Hold(uint64_t id, Conn& c) {
  c.state = State::Waiting;
  c.held = true;
  timers.push({Clock::now() + std::chrono::milliseconds(c.pending.gatherLimitMs), id, c.gen});
  // Requests answered at their limit or whose peer left no longer count.
  std::erase_if(held, [this](const std::pair<uint64_t, uint64_t>& h) {
    auto it = conns.find(h.first);
    return it == conns.end() || it->second.gen != h.second || !it->second.held;
  });
  held.emplace_back(id, c.gen);
  // The size is compared with the newest request's `gather`, so a plan that mixes values is
  // decided by the latest arrival.
  if (static_cast<int64_t>(held.size()) < c.pending.gather) return;
  std::vector<std::pair<uint64_t, uint64_t>> all;
  // The list is emptied before answering, because Answer can reach Hold again through Flush and
  // NextRequest when a connection has a pipelined request. That would change `held` in the middle
  // of the loop. The same nesting can close or advance a connection in `all`, hence the check on
  // each entry.
  all.swap(held);
  for (const auto& [heldId, gen] : all) {
    auto it = conns.find(heldId);
    if (it == conns.end() || it->second.gen != gen || !it->second.held) continue;
    it->second.held = false;
    Answer(heldId, it->second);
  }
}

void TargetServer::Impl::Answer(uint64_t id, Conn& c) {
  const Behaviour& b = c.pending;
  if (!b.keepAlive) c.closeAfter = true;
  std::string body = b.body;
  // Half of a shorter body would be empty. With two characters, one is sent while Content-Length
  // promises two, so the client is left waiting for the rest.
  if (b.stallBody && body.size() < 2) body = "..";
  c.out = "HTTP/1.1 " + std::to_string(b.status) + " " + Reason(b.status) +
          "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
          (c.closeAfter ? "\r\nConnection: close" : c.http10 ? "\r\nConnection: keep-alive" : "") +
          "\r\n\r\n";
  c.out += b.stallBody ? body.substr(0, body.size() / 2) : body;
  c.outAt = 0;
  c.state = State::Writing;
  Flush(id, c);
}

void TargetServer::Impl::OnWritable(uint64_t id, Conn& c) {
  if (c.state == State::Writing) Flush(id, c);
}

// Sends as much as the socket takes and, when it is full, leaves the rest to OnWritable. Once the
// answer is out it ends the request and either closes the connection or goes on to a request
// already buffered, so `c` may be gone when it returns.
void TargetServer::Impl::Flush(uint64_t id, Conn& c) {
  // Stamped before the send that finishes the answer: a stamp taken after it
  // could trail the client's read by however long this thread was held up,
  // and make the client's pause look shorter than it was.
  int64_t sendingAtNs = 0;
  while (c.outAt < c.out.size()) {
    if (timing) sendingAtNs = RealNowNs();
    ssize_t put = send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (put > 0) {
      c.outAt += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EAGAIN) {
      Watch(id, c, true);
      return;
    }
    if (put < 0 && errno == EINTR) continue;
    Close(id);
    return;
  }
  if (timing) c.answeredAtNs = sendingAtNs != 0 ? sendingAtNs : RealNowNs();
  Watch(id, c, false);
  if (c.pending.stallBody) {
    c.state = State::Stalled;  // the request stays in flight until the peer leaves
    return;
  }
  EndRequest(c);
  if (c.closeAfter) {
    Close(id);
    return;
  }
  c.state = State::Reading;
  // A pipelined request may lie complete in the buffer, and epoll would not report bytes that were
  // already read.
  NextRequest(id, c);
}

// The flag makes a second call harmless, so Close can call this whether or not the request has
// already ended.
void TargetServer::Impl::EndRequest(Conn& c) {
  if (!c.inFlight) return;
  c.inFlight = false;
  --inFlight;
}

// Destroys the Conn, so any reference to it is dead afterwards and callers return at once. Ending
// the request first keeps inFlight right for dropped and stalled requests and for peers that leave
// early.
void TargetServer::Impl::Close(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  EndRequest(it->second);
  close(it->second.fd);  // also leaves the epoll set
  conns.erase(it);
}

}  // namespace kestrova::testutil
