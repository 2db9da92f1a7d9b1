// The window's connections: a stream that lasts as long as each one, and
// the bodies that the routes leave unread.
#include "internal/desk/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "internal/platform/platform.h"
#include "internal/platform/sockets.h"

namespace kestrova::desk {
namespace {

// Connections are served one to a worker, and a browser keeps idle ones
// open, so there are workers to spare for the page's polls; more
// connections than workers wait their turn.
constexpr size_t kWorkers = 64;
// An idle connection is closed after this, which frees its worker; the
// page's polls, 700 ms apart, still reuse theirs.
constexpr auto kKeepAlive = std::chrono::seconds(2);
constexpr int kRequestsPerConnection = 100;
// A peer that neither sends nor takes a byte for this long is taken to be
// stuck. A slow upload or a slow reader only has to make some progress.
constexpr auto kStall = std::chrono::minutes(2);
// How often a wait on a peer looks whether the server is stopping.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);
// A request's line and headers come before anything says who sent them, so
// they are bounded where they are read: in bytes, in lines (the request
// line, 100 headers and the blank line) and in time from their first byte.
// The page's requests are a few hundred bytes, sent at once.
constexpr size_t kHeadMax = 64u << 10;
constexpr size_t kHeadLines = 102;
constexpr auto kHeadTime = std::chrono::seconds(5);
// Connections that have not yet shown the key, served at once; a newer one
// closes the oldest. The page's own connections show it with their first
// request, a moment after they open.
constexpr size_t kStrangersMax = 16;

// The methods the library routes. It refuses any other with 400 before
// reading the headers, where the window answers every method alike.
bool routedMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" ||
         m == "OPTIONS";
}

// An HTTP method's characters ("token" in the HTTP grammar).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// One client's connection as the stream that the library reads requests
// from and writes replies to. Unlike the library's own stream it lasts as
// long as the connection, so bytes of a next request that came with this
// one are kept; it waits minutes, not seconds, for a stalled body, and gives
// up at once when the server stops or the connection is closed as a
// stranger's (`Close`).
//
// Each request's head (its line and headers) is bounded as it is handed to
// the library, which reads it byte by byte into a buffer without end: past
// kHeadMax bytes, kHeadLines lines or kHeadTime, reads and writes fail, and
// the connection is closed with nothing sent.
//
// A request whose method the library does not route is passed to it as a
// POST, which reaches the router with its body readable; the router asks
// the connection for the method as it was sent (`Sent`).
class Connection final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(socket_t sock, const std::atomic<socket_t>& listener) : sock_(sock), listener_(listener) {}

  // Whether the next request has begun within `limit`.
  bool AwaitRequest(std::chrono::milliseconds limit) { return off_ < buf_.size() || wait(false, limit); }

  // Called before each request, once its first byte is here: what comes
  // next is its request line.
  void BeginRequest() {
    atLine_ = true;
    parsed_ = false;
    closeAfter_ = false;
    sent_.reset();
    headLeft_ = kHeadMax;
    linesLeft_ = kHeadLines;
    headEnd_ = Clock::now() + kHeadTime;
  }

  // Called once the library has read the request's line and headers. A
  // body that no handler will read would be taken for the next request.
  void Parsed(const httplib::Request& req) {
    parsed_ = true;
    headEnd_ = Clock::time_point::max();
    const bool body = req.get_header_value("Content-Length").find_first_not_of('0') != std::string::npos ||
                      req.has_header("Transfer-Encoding");
    if (body && !streamedMethod(req.method)) closeAfter_ = true;
  }

  void CloseAfterReply() { closeAfter_ = true; }
  // A request that could not be parsed leaves the stream at no known place.
  bool MustClose() const { return !parsed_ || closeAfter_; }
  const std::optional<std::string>& Sent() const { return sent_; }

  bool is_readable() const override { return off_ < buf_.size() || wait(false, kStall); }
  bool is_writable() const override { return wait(true, kStall); }

  ssize_t read(char* ptr, size_t size) override {
    if (dropped_) return -1;
    if (atLine_) takeMethod();
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (const int64_t got = fill(); got <= 0) {
        if (inHead()) dropped_ = true;
        return static_cast<ssize_t>(got);
      }
    }
    size_t n = std::min(size, buf_.size() - off_);
    if (inHead()) {
      n = std::min(n, headLeft_);
      const auto lines = static_cast<size_t>(std::count(buf_.data() + off_, buf_.data() + off_ + n, '\n'));
      if (n == 0 || lines > linesLeft_) {
        dropped_ = true;
        return -1;
      }
      headLeft_ -= n;
      linesLeft_ -= lines;
    }
    std::copy_n(buf_.data() + off_, n, ptr);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (dropped_ || !wait(true, kStall)) return -1;
    return static_cast<ssize_t>(platform::WriteSocket(static_cast<platform::Socket>(sock_), ptr, size));
  }

  // Nothing here reads the peer's address: the listener takes loopback only.
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return sock_; }

  // From another thread: ends the connection, waking a wait on it. The
  // socket stays open until its own thread closes it.
  void Close() {
    closed_ = true;
    platform::EndSocket(static_cast<platform::Socket>(sock_));
  }

 private:
  static constexpr size_t kMethodMax = 32;

  bool inHead() const { return !parsed_ && headEnd_ != Clock::time_point::max(); }

  // Waits up to `limit` in slices, giving up when the server stops, the
  // connection is closed, or the request's head is out of time.
  bool wait(bool forWrite, std::chrono::milliseconds limit) const {
    using std::chrono::milliseconds;
    const Clock::time_point now = Clock::now();
    const auto end = headEnd_ - now < limit ? headEnd_ : now + limit;
    for (;;) {
      if (listener_ == INVALID_SOCKET || closed_) return false;
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      const milliseconds slice = std::min<milliseconds>(left, kWaitSlice);
      switch (platform::WaitSocket(static_cast<platform::Socket>(sock_), forWrite, slice)) {
        case platform::Ready::Yes: return true;
        case platform::Ready::Failed: return false;
        case platform::Ready::No: break;
      }
    }
  }

  // Appends what arrives next: its size, 0 at the peer's end, -1 when it
  // failed or stalled.
  int64_t fill() {
    if (!wait(false, kStall)) return -1;
    char chunk[1 << 16];
    const int64_t got = platform::ReadSocket(static_cast<platform::Socket>(sock_), chunk, sizeof chunk);
    if (got > 0) buf_.append(chunk, static_cast<size_t>(got));
    return got;
  }

  void takeMethod() {
    atLine_ = false;
    size_t space = std::string::npos;
    while ((space = buf_.find(' ', off_)) == std::string::npos && buf_.size() - off_ <= kMethodMax &&
           fill() > 0) {
    }
    if (space == std::string::npos || space - off_ > kMethodMax) return;
    const std::string_view method(buf_.data() + off_, space - off_);
    if (!isToken(method) || routedMethod(method)) return;
    sent_ = std::string(method);
    buf_.replace(off_, space - off_, "POST");
  }

  socket_t sock_;
  const std::atomic<socket_t>& listener_;
  std::string buf_;  // read from the socket, not yet by the library
  size_t off_ = 0;
  bool atLine_ = false, parsed_ = false, closeAfter_ = false;
  std::optional<std::string> sent_;
  // The request's head so far: what it may still take, and until when.
  size_t headLeft_ = 0, linesLeft_ = 0;
  Clock::time_point headEnd_ = Clock::time_point::max();
  bool dropped_ = false;  // a bound was passed: nothing more is read or written
  std::atomic<bool> closed_{false};
};

}  // namespace

// The connections that have not yet shown the key, oldest first.
class Strangers {
 public:
  // Counts `conn` in; past the cap the oldest is closed.
  void Enter(Connection* conn) {
    std::lock_guard lock(mu_);
    open_.push_back(conn);
    if (open_.size() <= kStrangersMax) return;
    open_.front()->Close();
    open_.pop_front();
  }
  // Before `conn` goes, or once it has shown the key.
  void Leave(Connection* conn) {
    std::lock_guard lock(mu_);
    std::erase(open_, conn);
  }

 private:
  std::mutex mu_;
  std::deque<Connection*> open_;
};

namespace {

// The connection whose request this thread is serving, and the strangers
// it counts among until it shows the key: handlers run on the thread that
// reads the request.
thread_local Connection* tServing = nullptr;
thread_local Strangers* tStrangers = nullptr;

bool hasBody(const httplib::Request& req) {
  return contentLength(req) > 0 || req.has_header("Transfer-Encoding");
}

}  // namespace

HttpServer::HttpServer() : strangers_(std::make_unique<Strangers>()) {
  new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // The library's default adds SO_REUSEPORT, which would let another
  // process bind our port and take part of the page's requests.
  set_socket_options(
      [](socket_t sock) { platform::SetListenerOptions(static_cast<platform::Socket>(sock)); });
  // A reply goes out as its head and then its body: with Nagle's wait the
  // body of each reply on a kept connection waited for the client's delayed
  // acknowledgement (40 ms here, up to 200 ms on Windows). Connections
  // take the option from the listener.
  set_tcp_nodelay(true);
  // The request ends, and its connection with it: the route may have read
  // part of the body. Whatever the route had put in the reply is dropped.
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.headers.clear();
    res.status = 500;
    res.set_content("The request failed.\n", "text/plain; charset=utf-8");
    closeAfter(res);
  });
}

HttpServer::~HttpServer() = default;

bool HttpServer::process_and_close_socket(socket_t sock) {
  Connection conn(sock, svr_sock_);
  bool ok = true;
  // A failure here (out of memory) ends this connection, not the process:
  // nothing above the worker would catch it.
  try {
    strangers_->Enter(&conn);
    tStrangers = strangers_.get();
    for (int served = 0; served < kRequestsPerConnection; ++served) {
      if (!conn.AwaitRequest(kKeepAlive)) break;
      conn.BeginRequest();
      bool closed = false;
      tServing = &conn;
      ok = process_request(conn, served + 1 == kRequestsPerConnection || svr_sock_ == INVALID_SOCKET,
                           closed, [&conn](httplib::Request& req) { conn.Parsed(req); });
      tServing = nullptr;
      if (!ok || closed || conn.MustClose()) break;
    }
  } catch (...) {
    ok = false;
  }
  tServing = nullptr;
  tStrangers = nullptr;
  strangers_->Leave(&conn);
  platform::CloseSocket(static_cast<platform::Socket>(sock));
  return ok;
}

void keyShown() {
  if (tServing && tStrangers) tStrangers->Leave(tServing);
}

bool streamedMethod(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

const std::string& methodOf(const httplib::Request& req) {
  return tServing && tServing->Sent() ? *tServing->Sent() : req.method;
}

uint64_t contentLength(const httplib::Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  return v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10);
}

void closeAfter(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (tServing) tServing->CloseAfterReply();
}

void drain(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  if (!reader || !hasBody(req)) return;
  uint64_t seen = 0;
  auto count = [&seen](const char*, size_t n) { return (seen += n) <= kMaxSmallBody; };
  const bool read =
      contentLength(req) <= kMaxSmallBody &&
      (req.is_multipart_form_data()
           ? (*reader)([](const httplib::MultipartFormData&) { return true; }, count)
           : (*reader)(count));
  if (!read) closeAfter(res);
}

}  // namespace kestrova::desk
