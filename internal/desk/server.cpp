#include "internal/desk/server.h"

#include <httplib.h>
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
constexpr uint64_t kZipLimit = 209'715'200;
// What the form's other values may hold in memory together.
constexpr size_t kMemory = 32u << 20;
// A run request at its largest: the zip at the limit, the other values at
// theirs, and room for the parts' headers. Larger bodies are not read.
constexpr uint64_t kMaxRunBody = kZipLimit + kMemory + (1u << 20);
// The login's two texts, and what a route that reads no body lets through.
constexpr size_t kMaxSmallBody = 1u << 20;

const std::string kUnreadable = "The form could not be read.";
const std::string kTooLarge = "The zip has to be under 200 MB.";
const std::string kBusy = "A test is already running.";

// The value, unchanged, unless it is blank.
std::string first(std::string_view value, std::string_view fallback) {
  return std::string(TrimSpace(value).empty() ? fallback : value);
}

// Members in key order (JsonMap keeps them sorted), "<", ">" and "&"
// escaped, one line feed after.
void writeJSON(httplib::Response& res, const JsonMap& value) {
  Result<std::string> text = runner::writeJSON(Json(value));
  res.status = 200;
  res.set_content(text ? *text + "\n" : std::string("null\n"), "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// A reply given before the request's body was read: the connection cannot
// carry another request after it.
void refuseUnread(httplib::Response& res, int status, std::string_view message) {
  replyError(res, status, message);
  res.set_header("Connection", "close");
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

JsonMap snapshotJSON(const Job::Snapshot& s) {
  JsonMap lines = nullptr;  // null, not [], while there are none
  if (!s.lines.empty()) lines = s.lines;
  return JsonMap{{"running", s.running}, {"lines", std::move(lines)}, {"done", s.done},
                 {"error", s.err}};
}

// A run request's form as it streams in: the values in memory, the zip part
// straight into its upload copy, nothing else kept.
struct Form {
  std::map<std::string, std::string> values;  // the first value of each name
  size_t memory = 0;                          // bytes of all values, repeated ones too
  uint64_t total = 0;                         // bytes of all parts

  enum class Part { Value, Zip, Dropped } part = Part::Dropped;
  std::string* value = nullptr;  // where the current value goes; null for a repeated name

  bool sawZip = false;
  std::optional<platform::NewFile> zip;  // the upload copy
  std::optional<Error> zipError;         // making or writing the copy failed
  uint64_t zipSize = 0;

  bool header(const httplib::MultipartFormData& part) {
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
    total += n;
    if (total > kMaxRunBody) return false;
    switch (part) {
      case Part::Value:
        memory += n;
        if (memory > kMemory) return false;
        if (value) value->append(data, n);
        return true;
      case Part::Zip:
        zipSize += n;
        // Past the limit the rest is counted, not kept: the refusal comes
        // once the whole form is in.
        if (zipSize > kZipLimit || !zip || zipError) return true;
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
  httplib::Server server;
  std::thread serving;
  std::atomic<bool> served{false};  // listen_after_bind has returned
  int port = 0;
  Job job;

  std::mutex testMu;  // over `test` and `testStop`
  std::thread test;   // the background run, the last one started
  std::shared_ptr<StopRequest> testStop;  // that run's own stop

  std::string hostPort(std::string_view host) const { return std::string(host) + ":" + std::to_string(port); }

  // Pages of other sites can make the user's browser send requests here.
  // A foreign Host header is a name that was made to resolve to us (DNS
  // rebinding), so its page could read the replies; a POST from a foreign
  // origin would start a test with its own API origin and the saved token.
  // Command-line clients send neither Origin nor Sec-Fetch-Site.
  std::optional<std::string> foreign(const httplib::Request& req) const {
    if (req.has_header("Host")) {
      const std::string host = req.get_header_value("Host");
      if (host != hostPort("127.0.0.1") && !EqualFold(host, hostPort("localhost")))
        return "This window answers only at its own address.";
    }
    if (req.method != "POST") return std::nullopt;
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
    if (!read) res.set_header("Connection", "close");
  }

  void route(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    if (auto why = foreign(req)) {
      replyError(res, 403, *why);
      return drain(req, res, reader);
    }
    dispatch(req, res, reader);
  }

  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
    if (req.path == "/api/login") return login(req, res, reader);
    if (req.path == "/api/run") return run(req, res, reader);
    drain(req, res, reader);
    if (req.path == "/api/state") return state(res);
    if (req.path != "/") return replyError(res, 404, "404 page not found");
    res.status = 200;
    res.set_content(std::string(Page()), "text/html; charset=utf-8");
  }

  void state(httplib::Response& res) {
    const config::Saved saved = config::Load();
    const Job::Snapshot snap = job.snapshot();
    writeJSON(res, JsonMap{{"api", first(saved.API, options.defaultAPI)},
                           {"token", !saved.Token.empty()},
                           {"job", snapshotJSON(snap)}});
  }

  void login(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    if (req.method != "POST" || !reader) {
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

    std::string api, token;
    auto value = runner::parseSorted(body);
    if (!value || !value->is_object()) return replyError(res, 400, kUnreadable);
    for (const auto& [key, member] : value->items()) {
      std::string* into = EqualFold(key, "api") ? &api : EqualFold(key, "token") ? &token : nullptr;
      if (!into || member.is_null()) continue;
      if (!member.is_string()) return replyError(res, 400, kUnreadable);
      *into = member.get<std::string>();
    }
    if (auto saved = config::Save(merge(config::Load(), api, token)); !saved)
      return replyError(res, 400, saved.error().Text());
    writeJSON(res, JsonMap{{"ok", true}});
  }

  // Ends a test that never got to run: the job shows the message.
  void failJob(httplib::Response& res, const std::string& message) {
    job.end(Fail(message));
    replyError(res, 400, message);
  }

  void run(const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader) {
    if (req.method != "POST" || !reader) {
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
    if (contentLength(req) > kMaxRunBody) {
      res.set_header("Connection", "close");
      return failJob(res, kTooLarge);
    }
    const bool read = (*reader)(
        [&](const httplib::MultipartFormData& part) { return form.header(part); },
        [&](const char* data, size_t n) { return form.content(data, n); });
    if (!read) {
      res.set_header("Connection", "close");
      return failJob(res, form.total > kMaxRunBody ? kTooLarge : kUnreadable);
    }

    // Saved before the zip is looked at, so a refused zip keeps them; a
    // failure to save does not stop the test.
    const config::Saved merged = merge(config::Load(), form.get("api"), form.get("token"));
    (void)config::Save(merged);

    std::string zipPath;
    if (form.sawZip) {
      if (form.zipSize > kZipLimit) return failJob(res, kTooLarge);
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
    writeJSON(res, JsonMap{{"ok", true}});
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Server::~Server() { Stop(); }

Result<> Server::Start() {
  Impl* impl = impl_.get();
  httplib::Server& s = impl->server;
  // Only the run and login routes take a body of any size; the library
  // would read the body of any other method into memory before routing.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const bool streamed = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                          req.method == "DELETE";
    if (streamed || (contentLength(req) <= kMaxSmallBody && !req.has_header("Transfer-Encoding")))
      return httplib::Server::HandlerResponse::Unhandled;
    refuseUnread(res, 413, "The request body is too large.");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->route(req, res, nullptr);
  };
  auto streamed = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->route(req, res, &reader); };
  // Every method reaches the router; the handlers look at it where it matters.
  const std::string any = ".*";
  s.Get(any, plain);
  s.Options(any, plain);
  s.Post(any, streamed);
  s.Put(any, streamed);
  s.Patch(any, streamed);
  s.Delete(any, streamed);
  s.set_payload_max_length(kMaxRunBody);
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

std::string Server::Address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace kestrova::desk
