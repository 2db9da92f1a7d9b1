// The window's routes: the page, its state, the login, the run and its stop,
// each behind the guard.
#include "internal/desk/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/desk/connection.h"
#include "internal/desk/form.h"
#include "internal/desk/guard.h"
#include "internal/desk/job.h"
#include "internal/desk/page.h"
#include "internal/localrun/run.h"
#include "internal/platform/platform.h"
#include "internal/runner/json.h"

namespace kestrova::desk {
namespace {

namespace fs = std::filesystem;

const std::string kUnreadable = "The form could not be read.";
const std::string kTooLarge = Sentence(localrun::kZipTooLarge);
const std::string kBusy = "A test is already running.";
const std::string kIdle = "No test is running.";
const std::string kNoKey = "Open the address that Kestrova printed.";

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

void refuseUnread(httplib::Response& res, int status, std::string_view message) {
  replyError(res, status, message);
  closeAfter(res);
}

// The saved pair with the form's values over it: blank values keep what is
// saved; an origin loses its spaces and every trailing "/", a token only its
// spaces.
config::Saved merge(config::Saved saved, std::string_view api, std::string_view token) {
  if (std::string_view a = TrimSpace(api); !a.empty()) saved.API = std::string(TrimSlash(a));
  if (std::string_view t = TrimSpace(token); !t.empty()) saved.Token = std::string(t);
  return saved;
}

// Beside the four members that the page has always read: `stopped`, true
// when `error` is the user's own stop rather than a fault, and `step`, the
// long step under way as the terminal's updating line shows it (null for
// none).
SortedJson stateJSON(const Job::State& s) {
  SortedJson lines = nullptr;  // null, not [], while there are none
  if (!s.lines.empty()) lines = s.lines;
  SortedJson step = nullptr;
  if (!s.step.empty()) step = SortedJson{{"label", s.step}, {"seconds", s.stepSeconds}};
  return SortedJson{{"running", s.running}, {"lines", std::move(lines)}, {"done", s.done},
                 {"error", s.err}, {"stopped", s.stopped}, {"step", std::move(step)}};
}

}  // namespace

struct Server::Impl {
  Options options;
  std::string key;  // hexadecimal, made in Start
  HttpServer server;
  std::thread serving;
  std::atomic<bool> served{false};  // listen_after_bind has returned
  int port = 0;
  Job job;

  void route(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    const std::string& method = methodOf(req);
    if (!keyed(req, key)) {
      replyError(res, 403, kNoKey);
      return drain(req, res, reader);
    }
    keyShown();
    if (auto why = foreign(req, method, port)) {
      replyError(res, 403, *why);
      return drain(req, res, reader);
    }
    if (req.path == "/api/login") return login(req, method, res, reader);
    if (req.path == "/api/run") return run(req, method, res, reader);
    drain(req, res, reader);
    if (req.path == "/api/stop") return stopTest(method, res);
    if (req.path == "/api/state") return state(res);
    if (req.path != "/") return replyError(res, 404, "404 page not found");
    res.status = 200;
    res.set_content(std::string(Page()), "text/html; charset=utf-8");
  }

  // Polled often: the token's stores are not asked on each poll.
  void state(httplib::Response& res) {
    const config::Summary saved = config::Summarize();
    const Job::State snap = job.snapshot();
    writeJSON(res, SortedJson{{"api", first(saved.API, options.defaultAPI)},
                           {"token", saved.Token},
                           {"job", stateJSON(snap)}});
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
    const config::Saved merged = merge(config::Load(), api, token);
    // Saving the empty token would remove the one that could not be read.
    if (merged.Token.empty() && !merged.TokenUnread.empty())
      return replyError(res, 400, merged.TokenUnread);
    if (auto saved = config::Save(merged); !saved)
      return replyError(res, 400, saved.error().Text());
    writeJSON(res, SortedJson{{"ok", true}});
  }

  // Answers at once: the test's clean-up can take a while, and the page
  // learns how it ended from its polls, as for any test.
  void stopTest(const std::string& method, httplib::Response& res) {
    if (method != "POST") return replyError(res, 405, "POST");
    if (!job.requestStop()) return replyError(res, 409, kIdle);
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

    Form form;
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
    // A saved token that could not be read stays: saving the empty one
    // would remove it, and the test could not start without it.
    if (merged.Token.empty() && !merged.TokenUnread.empty())
      return failJob(res, merged.TokenUnread);
    (void)config::Save(merged);

    if (form.over()) return failJob(res, kTooLarge);
    fs::path copy;  // the upload copy, which the test removes when it ends
    if (auto zip = form.closeZip()) {
      if (!*zip) return failJob(res, zip->error().Text());
      copy = **zip;
    }

    localrun::Request request{
        .API = merged.API,
        .Token = merged.Token,
        .App = std::string(TrimSpace(form.get("app"))),
        .Tier = form.get("tier"),
        .Target = "",  // the window never measures an app that is already running
        .ZipPath = copy.empty() ? std::string() : platform::PathText(copy),
        .GitURL = std::string(TrimSpace(form.get("git"))),
        .About = std::string(TrimSpace(form.get("about"))),
    };
    // The copy goes when the test ends, on every path; one that stays is the
    // test's last line, so the user knows where the zip still lies.
    auto test = [request = std::move(request), copy](const localrun::Log& log, const localrun::Busy& busy,
                                                     const StopRequest& stop) {
      Result<std::string> outcome = localrun::Execute(request, log, stop, busy);
      if (copy.empty()) return outcome;
      if (auto removed = platform::RemoveTree(copy); !removed) {
        std::string why = removed.error().Text();
        if (why.ends_with('.')) why.pop_back();
        log("The upload copy was not removed: " + why + ".");
      }
      return outcome;
    };
    if (auto launched = job.launch(std::move(test), {}); !launched)
      return failJob(res, launched.error().Text());
    form.keepZip();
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
  auto key = newKey();
  if (!key) return Fail(key.error());
  impl->key = std::move(*key);
  // Only the run and login routes take a body of any size; the library
  // would read the body of any other method into memory before routing.
  // A stranger's body of such a method is not read at all.
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    const bool body = contentLength(req) > 0 || req.has_header("Transfer-Encoding");
    if (streamedMethod(req.method) || !body) return httplib::Server::HandlerResponse::Unhandled;
    if (!keyed(req, impl->key)) {
      refuseUnread(res, 403, kNoKey);
    } else if (contentLength(req) > kMaxSmallBody || req.has_header("Transfer-Encoding")) {
      refuseUnread(res, 413, "The request body is too large.");
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->route(req, res, nullptr);
  };
  auto streamed = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->route(req, res, &reader); };
  // Every method reaches the router, those the library does not route as
  // POST (see connection.cpp); the handlers look at it where it matters.
  const std::string any = ".*";
  s.Get(any, plain);
  s.Options(any, plain);
  s.Post(any, streamed);
  s.Put(any, streamed);
  s.Patch(any, streamed);
  s.Delete(any, streamed);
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
  impl_->job.stop();
}

int Server::Port() const { return impl_->port; }

std::string Server::Key() const { return impl_->key; }

std::string Server::Address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->key;
}

}  // namespace kestrova::desk
