#include "internal/desk/server.h"

#include <httplib.h>
#include <sodium.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/desk/page.h"
#include "internal/localrun/run.h"
#include "internal/platform/platform.h"
#include "internal/runner/json.h"

namespace kestrova::desk {
namespace {

namespace fs = std::filesystem;

// The largest zip accepted, exactly.
constexpr uint64_t kZipLimit = localrun::kMaxZipBytes;
// What the form's other values may hold in memory together.
constexpr size_t kMemory = 32u << 20;
// A run request at its largest: the zip at the limit, the other values at
// theirs, and room for the parts' headers. Past it the body is still read
// to its end, so that the browser gets the reply, but nothing more of it is
// kept or looked at.
constexpr uint64_t kMaxRunBody = kZipLimit + kMemory + (1u << 20);
// The login's two texts, and what a route that reads no body lets through.
constexpr size_t kMaxSmallBody = 1u << 20;

const std::string kUnreadable = "The form could not be read.";
const std::string kTooLarge = Sentence(localrun::kZipTooLarge);
const std::string kBusy = "A test is already running.";
const std::string kNoKey = "Open the address that Kestrova printed.";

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

// The methods the library routes. It refuses any other with 400 before
// reading the headers, where the window answers every method alike.
bool routedMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" ||
         m == "OPTIONS";
}

// The methods whose body the library hands to a content reader.
bool streamedMethod(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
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
// one are kept; it waits minutes, not seconds, for a stalled peer, and gives
// up at once when the server stops.
//
// A request whose method the library does not route is passed to it as a
// POST, which reaches the router with its body readable; the router asks
// the connection for the method as it was sent (`Sent`).
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, const std::atomic<socket_t>& listener) : sock_(sock), listener_(listener) {}

  // Whether the next request has begun within `limit`.
  bool AwaitRequest(std::chrono::milliseconds limit) { return off_ < buf_.size() || wait(false, limit); }

  // Called before each request: what comes next is its request line.
  void BeginRequest() {
    atLine_ = true;
    parsed_ = false;
    closeAfter_ = false;
    sent_.reset();
  }

  // Called once the library has read the request's line and headers. A
  // body that no handler will read would be taken for the next request.
  void Parsed(const httplib::Request& req) {
    parsed_ = true;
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
    if (atLine_) takeMethod();
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (const int64_t got = fill(); got <= 0) return static_cast<ssize_t>(got);
    }
    const size_t n = std::min(size, buf_.size() - off_);
    std::copy_n(buf_.data() + off_, n, ptr);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(true, kStall)) return -1;
    return static_cast<ssize_t>(platform::WriteSocket(static_cast<platform::Socket>(sock_), ptr, size));
  }

  // Nothing here reads the peer's address: the listener takes loopback only.
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return sock_; }

 private:
  static constexpr size_t kMethodMax = 32;

  // Waits up to `limit` in slices, giving up when the server stops.
  bool wait(bool forWrite, std::chrono::milliseconds limit) const {
    using std::chrono::milliseconds;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (listener_ == INVALID_SOCKET) return false;
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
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
};

// The connection whose request this thread is serving: handlers run on the
// thread that reads the request.
thread_local Connection* tServing = nullptr;

// The request's method as the client sent it.
const std::string& methodOf(const httplib::Request& req) {
  return tServing && tServing->Sent() ? *tServing->Sent() : req.method;
}

// The library's server with connections served by Connection.
class HttpServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn(sock, svr_sock_);
    bool ok = true;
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
    platform::CloseSocket(static_cast<platform::Socket>(sock));
    return ok;
  }
};

// The value, unchanged, unless it is blank.
std::string first(std::string_view value, std::string_view fallback) {
  return std::string(TrimSpace(value).empty() ? fallback : value);
}

// Members in key order (SortedJson keeps them sorted), "<", ">" and "&"
// escaped, one line feed after.
void writeJSON(httplib::Response& res, const SortedJson& value) {
  Result<std::string> text = runner::WriteJSON(Json(value));
  res.status = 200;
  res.set_content(text ? *text + "\n" : std::string("null\n"), "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// After a reply to a request whose body was not read to its end: the
// connection cannot carry another request.
void closeAfter(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (tServing) tServing->CloseAfterReply();
}

void refuseUnread(httplib::Response& res, int status, std::string_view message) {
  replyError(res, status, message);
  closeAfter(res);
}

uint64_t contentLength(const httplib::Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  return v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10);
}

bool hasBody(const httplib::Request& req) {
  return contentLength(req) > 0 || req.has_header("Transfer-Encoding");
}

// The saved pair with the form's values over it: blank values keep what is
// saved; an origin loses its spaces and every trailing "/", a token only its
// spaces.
config::Saved merge(config::Saved saved, std::string_view api, std::string_view token) {
  if (std::string_view a = TrimSpace(api); !a.empty()) saved.API = std::string(TrimSlash(a));
  if (std::string_view t = TrimSpace(token); !t.empty()) saved.Token = std::string(t);
  return saved;
}

// The one test that the window runs or last ran.
class Job {
 public:
  struct Snapshot {
    bool running = false;
    std::vector<std::string> lines;
    std::string done, err;
  };

  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  Snapshot snapshot() {
    std::lock_guard lock(mu_);
    return {running_, lines_, done_, err_};
  }

  // Accepts a test unless one is running; an accepted one starts empty.
  bool begin() {
    std::lock_guard lock(mu_);
    if (running_) return false;
    running_ = true;
    lines_.clear();
    done_.clear();
    err_.clear();
    return true;
  }

  void end(const Result<std::string>& outcome) {
    std::lock_guard lock(mu_);
    running_ = false;
    if (outcome) done_ = *outcome;
    else err_ = outcome.error().Text();
  }

 private:
  std::mutex mu_;
  bool running_ = false;
  std::vector<std::string> lines_;
  std::string done_, err_;
};

SortedJson snapshotJSON(const Job::Snapshot& s) {
  SortedJson lines = nullptr;  // null, not [], while there are none
  if (!s.lines.empty()) lines = s.lines;
  return SortedJson{{"running", s.running}, {"lines", std::move(lines)}, {"done", s.done},
                 {"error", s.err}};
}

// A run request's form as it streams in: the values in memory, the zip part
// straight into its upload copy, nothing else kept. Once the zip is past its
// limit, or the body past what a run request holds, the rest is read and
// dropped: the values before that point are kept, and no later part counts.
struct Form {
  std::map<std::string, std::string> values;  // the first value of each name
  size_t memory = 0;                          // bytes of all values, repeated ones too
  uint64_t total = 0;                         // bytes of all parts
  bool over = false;                          // the rest is dropped

  enum class Part { Value, Zip, Dropped } part = Part::Dropped;
  std::string* value = nullptr;  // where the current value goes; null for a repeated name

  bool sawZip = false;
  std::optional<platform::NewFile> zip;  // the upload copy
  std::optional<Error> zipError;         // making or writing the copy failed
  uint64_t zipSize = 0;

  bool header(const httplib::MultipartFormData& part) {
    if (over) {
      this->part = Part::Dropped;
      return true;
    }
    if (!part.filename.empty()) {
      // Only the first file part named zip is the zip; other files are not ours.
      if (part.name != "zip" || sawZip) {
        this->part = Part::Dropped;
        return true;
      }
      sawZip = true;
      this->part = Part::Zip;
      auto made = platform::NewFile::CreateTemp("kestrova-upload-", ".zip");
      if (made) zip.emplace(std::move(*made));
      else zipError = made.error();
      return true;
    }
    this->part = Part::Value;
    auto [it, fresh] = values.try_emplace(part.name);
    value = fresh ? &it->second : nullptr;
    return true;
  }

  bool content(const char* data, size_t n) {
    if (over) return true;
    total += n;
    if (total > kMaxRunBody) {
      over = true;
      return true;
    }
    switch (part) {
      case Part::Value:
        memory += n;
        if (memory > kMemory) return false;
        if (value) value->append(data, n);
        return true;
      case Part::Zip:
        zipSize += n;
        // The refusal comes once the whole body is in.
        if (zipSize > kZipLimit) over = true;
        if (over || !zip || zipError) return true;
        if (auto wrote = zip->Write(std::string_view(data, n)); !wrote) zipError = wrote.error();
        return true;
      case Part::Dropped:
        return true;
    }
    return true;
  }

  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

}  // namespace

struct Server::Impl {
  Options options;
  std::string key;  // hexadecimal, made in Start
  HttpServer server;
  std::thread serving;
  std::atomic<bool> served{false};  // listen_after_bind has returned
  int port = 0;
  Job job;

  std::mutex testMu;  // over `test` and `testStop`
  std::thread test;   // the background run, the last one started
  std::shared_ptr<StopRequest> testStop;  // that run's own stop

  std::string hostPort(std::string_view host) const { return std::string(host) + ":" + std::to_string(port); }

  // Any process on this computer can reach the port, and so can the code
  // under test from a container where the engine forwards to the host's
  // loopback. Only whoever was given the printed address holds the key.
  bool keyed(const httplib::Request& req) const {
    if (key.empty() || req.get_param_value_count("key") != 1) return false;
    const std::string given = req.get_param_value("key");
    return given.size() == key.size() && sodium_memcmp(given.data(), key.data(), key.size()) == 0;
  }

  // Pages of other sites can make the user's browser send requests here.
  // A foreign Host header is a name that was made to resolve to us (DNS
  // rebinding), so its page could read the replies; a POST from a foreign
  // origin would start a test with its own API origin and the saved token.
  // Command-line clients send neither Origin nor Sec-Fetch-Site.
  std::optional<std::string> foreign(const httplib::Request& req, const std::string& method) const {
    if (req.has_header("Host")) {
      const std::string host = req.get_header_value("Host");
      if (host != hostPort("127.0.0.1") && !EqualFold(host, hostPort("localhost")))
        return "This window answers only at its own address.";
    }
    if (method != "POST") return std::nullopt;
    bool refused = false;
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      refused = origin != "http://" + hostPort("127.0.0.1") && origin != "http://" + hostPort("localhost");
    }
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (EqualFold(site, "cross-site") || EqualFold(site, "same-site")) refused = true;
    if (refused) return "This window takes requests from its own page only.";
    return std::nullopt;
  }

  // Routes that read no body still see it read, up to a bound, so that the
  // connection can carry the next request; past the bound it is closed.
  static void drain(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader) {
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

  void route(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    const std::string& method = methodOf(req);
    if (!keyed(req)) {
      replyError(res, 403, kNoKey);
      return drain(req, res, reader);
    }
    if (auto why = foreign(req, method)) {
      replyError(res, 403, *why);
      return drain(req, res, reader);
    }
    if (req.path == "/api/login") return login(req, method, res, reader);
    if (req.path == "/api/run") return run(req, method, res, reader);
    drain(req, res, reader);
    if (req.path == "/api/state") return state(res);
    if (req.path != "/") return replyError(res, 404, "404 page not found");
    res.status = 200;
    res.set_content(std::string(Page()), "text/html; charset=utf-8");
  }

  void state(httplib::Response& res) {
    const config::Saved saved = config::Load();
    const Job::Snapshot snap = job.snapshot();
    writeJSON(res, SortedJson{{"api", first(saved.API, options.defaultAPI)},
                           {"token", !saved.Token.empty()},
                           {"job", snapshotJSON(snap)}});
  }

  void login(const httplib::Request& req, const std::string& method, httplib::Response& res,
             const httplib::ContentReader* reader) {
    if (method != "POST" || !reader) {
      drain(req, res, reader);
      return replyError(res, 405, "POST");
    }
    std::string body;
    bool tooLarge = contentLength(req) > kMaxSmallBody;
    const bool read = !tooLarge && (*reader)([&](const char* data, size_t n) {
      if (body.size() + n > kMaxSmallBody) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (!read) return refuseUnread(res, 400, kUnreadable);

    // One JSON value; what follows it is not looked at.
    std::string api, token;
    auto value = runner::ParseSortedFirst(body);
    if (!value || !value->is_object()) return replyError(res, 400, kUnreadable);
    for (const auto& [key, member] : value->items()) {
      std::string* into = EqualFold(key, "api") ? &api : EqualFold(key, "token") ? &token : nullptr;
      if (!into || member.is_null()) continue;
      if (!member.is_string()) return replyError(res, 400, kUnreadable);
      *into = member.get<std::string>();
    }
    if (auto saved = config::Save(merge(config::Load(), api, token)); !saved)
      return replyError(res, 400, saved.error().Text());
    writeJSON(res, SortedJson{{"ok", true}});
  }

  // Ends a test that never got to run: the job shows the message.
  void failJob(httplib::Response& res, const std::string& message) {
    job.end(Fail(message));
    replyError(res, 400, message);
  }

  void run(const httplib::Request& req, const std::string& method, httplib::Response& res,
           const httplib::ContentReader* reader) {
    if (method != "POST" || !reader) {
      drain(req, res, reader);
      return replyError(res, 405, "POST");
    }
    if (!job.begin()) {
      drain(req, res, reader);
      return replyError(res, 409, kBusy);
    }

    // Whatever happens to the form, the upload copy goes unless a test
    // takes it over.
    Form form;
    struct Discard {
      Form& form;
      bool keep = false;
      ~Discard() {
        if (!form.zip || keep) return;
        const fs::path path = form.zip->Path();
        form.zip.reset();  // closed before it is removed, which Windows needs
        std::error_code ec;
        fs::remove(path, ec);
      }
    } discard{form};

    if (!req.is_multipart_form_data()) {
      drain(req, res, reader);
      return failJob(res, kUnreadable);
    }
    const bool read = (*reader)(
        [&](const httplib::MultipartFormData& part) { return form.header(part); },
        [&](const char* data, size_t n) { return form.content(data, n); });
    if (!read) {
      closeAfter(res);
      return failJob(res, kUnreadable);
    }

    // Saved before the zip is looked at, so a refused zip keeps them; a
    // failure to save does not stop the test.
    const config::Saved merged = merge(config::Load(), form.get("api"), form.get("token"));
    (void)config::Save(merged);

    if (form.over) return failJob(res, kTooLarge);
    std::string zipPath;
    if (form.sawZip) {
      if (form.zipError) return failJob(res, form.zipError->Text());
      zipPath = platform::PathText(form.zip->Path());
      (void)form.zip->Close();  // a late error shows when the test reads the zip
    }

    localrun::Request request{
        .API = merged.API,
        .Token = merged.Token,
        .App = std::string(TrimSpace(form.get("app"))),
        .Tier = form.get("tier"),
        .Target = "",  // the window never measures an app that is already running
        .ZipPath = zipPath,
        .GitURL = std::string(TrimSpace(form.get("git"))),
        .About = std::string(TrimSpace(form.get("about"))),
    };
    fs::path copy = form.sawZip ? form.zip->Path() : fs::path();
    {
      std::lock_guard lock(testMu);
      // The test before has ended (the job was not running); at most its
      // removal of the upload copy is left.
      if (test.joinable()) test.join();
      try {
        auto stop = std::make_shared<StopRequest>();
        test = std::thread([this, request = std::move(request), copy = std::move(copy), stop] {
          Result<std::string> outcome = localrun::Execute(
              request, [this](std::string_view line) { job.add(line); }, *stop);
          job.end(outcome);
          if (!copy.empty()) {
            std::error_code ec;
            fs::remove(copy, ec);
          }
        });
        testStop = std::move(stop);
      } catch (const std::system_error& e) {
        return failJob(res, "cannot start the test: " + std::string(e.what()));
      }
    }
    discard.keep = form.sawZip;
    writeJSON(res, SortedJson{{"ok", true}});
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Server::~Server() { Stop(); }

Result<> Server::Start() {
  Impl* impl = impl_.get();
  httplib::Server& s = impl->server;
  if (sodium_init() < 0) return Fail("cannot make the window's key: no random source");
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  impl->key = sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  sodium_memzero(random, sizeof random);
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Only the run and login routes take a body of any size; the library
  // would read the body of any other method into memory before routing.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (streamedMethod(req.method) ||
        (contentLength(req) <= kMaxSmallBody && !req.has_header("Transfer-Encoding")))
      return httplib::Server::HandlerResponse::Unhandled;
    refuseUnread(res, 413, "The request body is too large.");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->route(req, res, nullptr);
  };
  auto streamed = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->route(req, res, &reader); };
  // Every method reaches the router, those the library does not route as
  // POST (see Connection); the handlers look at it where it matters.
  const std::string any = ".*";
  s.Get(any, plain);
  s.Options(any, plain);
  s.Post(any, streamed);
  s.Put(any, streamed);
  s.Patch(any, streamed);
  s.Delete(any, streamed);
  // The library's default adds SO_REUSEPORT, which would let another
  // process bind our port and take part of the page's requests.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  impl->port = s.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return Fail("cannot listen on 127.0.0.1");
  try {
    impl->serving = std::thread([impl] {
      impl->server.listen_after_bind();
      impl->served = true;
    });
  } catch (const std::system_error& e) {
    return Fail("cannot start the server's thread: " + std::string(e.what()));
  }
  // stop() only works once the server runs.
  while (!s.is_running() && !impl->served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Server::Stop() {
  if (impl_->serving.joinable()) {
    impl_->server.stop();
    impl_->serving.join();
  }
  std::lock_guard lock(impl_->testMu);
  if (impl_->testStop) impl_->testStop->Request();
  if (impl_->test.joinable()) impl_->test.join();
}

int Server::Port() const { return impl_->port; }

std::string Server::Key() const { return impl_->key; }

std::string Server::Address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->key;
}

}  // namespace kestrova::desk
