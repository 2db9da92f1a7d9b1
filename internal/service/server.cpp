// The stand-in service's HTTP side: its routes under the prefix, the JSON of the runs and the page.
#include "internal/service/server.h"

#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/runner/json.h"
#include "internal/service/store.h"
#include "internal/service/views.h"

namespace kestrova::service {
namespace {

// Bodies of a run are a few kilobytes; this leaves ample room.
constexpr size_t kMaxBody = 4 << 20;
constexpr size_t kMaxDrain = 4 * kMaxBody;

std::string dump(const SortedJson& value, int indent = -1) {
  return value.dump(indent, ' ', false, SortedJson::error_handler_t::replace);
}

Reply json(const SortedJson& value) { return Reply{200, dump(value)}; }
Reply refused(const Error& e) { return json({{"ok", false}, {"message", e.Text()}}); }
Reply plain(int status, std::string text) {
  return Reply{status, std::move(text) + "\n", "text/plain; charset=utf-8"};
}

// A member of a request object that must be a string when present.
bool stringOrAbsent(const SortedJson& o, const char* name, std::string& out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A SHA-256 of each side makes the comparison take the same time whatever
// the lengths are.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char da[crypto_hash_sha256_BYTES], db[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(da, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256(db, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return sodium_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

Result<std::string> LoopbackAddress(std::string_view host) {
  if (host == "127.0.0.1" || EqualFold(host, "localhost")) return std::string("127.0.0.1");
  if (host == "::1" || host == "[::1]") return std::string("::1");
  return Fail("the service listens on the loopback interface only: 127.0.0.1, localhost or ::1");
}

Result<std::string> NormalisePrefix(std::string_view prefix) {
  std::string p(TrimSlash(prefix));
  if (!p.empty() && p[0] != '/') return Fail("the prefix must start with \"/\"");
  for (unsigned char c : p)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_' && c != '.' && c != '/')
      return Fail("the prefix may hold only letters, digits, \"-\", \"_\", \".\" and \"/\"");
  return p;
}

struct Service::Impl {
  Options options;
  std::string address, prefix;
  Store store;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> served{false};  // listen_after_bind has returned
  int port = 0;

  bool authorised(std::string_view header) const {
    // "Bearer" is a scheme name, matched without regard to case.
    constexpr std::string_view scheme = "bearer ";
    if (header.size() < scheme.size() || !EqualFold(header.substr(0, scheme.size()), scheme))
      return false;
    return sameSecret(TrimSpace(header.substr(scheme.size())), options.token);
  }

  Reply apps(const SortedJson& body) {
    std::string name, summary;
    if (!stringOrAbsent(body, "name", name) || !stringOrAbsent(body, "summary", summary))
      return refused(Error("name and summary must be strings"));
    auto slug = store.EnsureApp(name, summary);
    if (!slug) return refused(slug.error());
    return json({{"ok", true}, {"slug", *slug}});
  }

  Reply sessions(const SortedJson& body) {
    std::string slug, tier, key, machine;
    if (!stringOrAbsent(body, "appSlug", slug) || !stringOrAbsent(body, "tier", tier) ||
        !stringOrAbsent(body, "publicKey", key) || !stringOrAbsent(body, "machineId", machine))
      return refused(Error("appSlug, tier, publicKey and machineId must be strings"));
    auto hardware = body.find("hardware");
    if (hardware == body.end() || !hardware->is_object())
      return refused(Error("the hardware record must be a JSON object"));
    auto opened = store.Open(slug, tier, key, machine);
    if (!opened) return refused(opened.error());
    return json({{"ok", true},
                 {"token", opened->token},
                 {"nonce", opened->nonce},
                 {"seed", opened->seed},
                 {"runId", opened->runID},
                 {"expiresAt", opened->expiresAt}});
  }

  Reply telemetry(const Request& req) {
    // Decoded as the generic value the record hash is defined over, so the
    // canonical text rebuilt here is the one the runner hashed.
    auto record = runner::DecodeGeneric(req.body);
    if (!record) return plain(400, "the record is not JSON: " + record.error().Text());
    if (!record->is_object()) return plain(400, "the record is not a JSON object");
    auto accepted = store.Accept(req.session, *record);
    if (!accepted) return refused(accepted.error());
    return json({{"ok", true}});
  }
};

Service::Service(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Service::~Service() { Stop(); }

Result<> Service::Start() {
  if (sodium_init() < 0) return Fail("cannot initialise the crypto library");
  if (impl_->options.token.empty()) return Fail("a runner token is required");
  auto address = LoopbackAddress(impl_->options.host);
  if (!address) return std::unexpected(address.error());
  auto prefix = NormalisePrefix(impl_->options.prefix);
  if (!prefix) return std::unexpected(prefix.error());
  impl_->address = *address;
  impl_->prefix = *prefix;
  const Options& o = impl_->options;
  if (o.certFile.empty() != o.keyFile.empty())
    return Fail("https needs both a certificate and its key");
  if (o.certFile.empty()) {
    impl_->server = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(o.certFile.c_str(), o.keyFile.c_str());
    if (!tls->is_valid())
      return Fail("cannot load the certificate " + o.certFile + " with the key " + o.keyFile);
    impl_->server = std::move(tls);
  }

  Impl* impl = impl_.get();
  const auto answer = [this](const httplib::Request& req, std::string body,
                             httplib::Response& res) {
    Reply reply = Handle(Request{req.method, req.path, req.get_header_value("Authorization"),
                                 req.get_header_value("X-Kestrova-Session"), std::move(body)});
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType);
  };
  auto route = [answer](const httplib::Request& req, httplib::Response& res) {
    answer(req, req.body, res);
  };
  // Bodies are read through a reader that keeps at most kMaxBody: the
  // library's own limit looks only at a Content-Length, not at a chunked
  // body or at what a compressed one grows to. Past the cap the rest is read
  // and dropped, so that the client gets to see the refusal, up to
  // kMaxDrain, where the connection is cut.
  auto withBody = [answer](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& read) {
    std::string body;
    size_t received = 0;
    const bool complete = read([&](const char* data, size_t n) {
      received += n;
      if (received <= kMaxBody) body.append(data, n);
      return received <= kMaxDrain;
    });
    const bool tooLarge =
        received > kMaxBody ||
        std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > kMaxBody;
    if (tooLarge || !complete) {
      res.set_header("Connection", "close");
      const Reply reply = tooLarge ? plain(413, "the request body is larger than " +
                                                    std::to_string(kMaxBody >> 20) + " MiB")
                                   : plain(400, "the request body could not be read");
      res.status = reply.status;
      res.set_content(reply.body, reply.contentType);
      return;
    }
    answer(req, std::move(body), res);
  };
  const std::string any = "/.*";
  impl->server->Get(any, route);
  impl->server->Post(any, withBody);
  impl->server->Put(any, withBody);
  impl->server->Delete(any, route);
  impl->server->Patch(any, withBody);
  impl->server->set_payload_max_length(kMaxBody);
  // The runner sends one request at a time; idle connections need not linger.
  impl->server->set_keep_alive_timeout(1);
  if (impl->address == "::1") impl->server->set_address_family(AF_INET6);
  // The library's default adds SO_REUSEPORT, which lets a second service bind
  // a port that one already listens on and take half of its connections, so
  // a run's records would be split between two stores.
  impl->server->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  if (impl->options.port == 0) {
    impl->port = impl->server->bind_to_any_port(impl->address);
    if (impl->port <= 0) return Fail("cannot listen on " + impl->address);
  } else {
    if (!impl->server->bind_to_port(impl->address, impl->options.port))
      return Fail("cannot listen on " + impl->address + " port " +
                  std::to_string(impl->options.port));
    impl->port = impl->options.port;
  }
  try {
    impl->thread = std::thread([impl] {
      impl->server->listen_after_bind();
      impl->served = true;
    });
  } catch (const std::system_error& e) {
    return Fail("cannot start the server's thread: " + std::string(e.what()));
  }
  // stop() only works once the server runs.
  while (!impl->server->is_running() && !impl->served)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Service::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server->stop();
  impl_->thread.join();
}

int Service::Port() const { return impl_->port; }

std::string Service::Origin() const {
  const std::string host = impl_->address == "::1" ? "[::1]" : impl_->address;
  const char* scheme = impl_->options.certFile.empty() ? "http://" : "https://";
  return scheme + host + ":" + std::to_string(impl_->port) + impl_->prefix;
}

Reply Service::Handle(const Request& req) {
  Impl& s = *impl_;
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  const std::string& p = req.path;

  if (p == "/" || p == s.prefix || p == s.prefix + "/") {
    if (!get) return plain(405, "method not allowed");
    return Reply{200, RenderPage(s.store.Runs(), Origin()), "text/html; charset=utf-8"};
  }
  const std::string api = s.prefix + "/api/";
  if (!p.starts_with(api)) return plain(404, "not found");
  const std::string_view route = std::string_view(p).substr(api.size());

  if (route == "runs") {
    if (!get) return plain(405, "method not allowed");
    return Reply{200, dump(RunsJSON(s.store.Runs()), 2) + "\n"};
  }
  const bool known = route == "runner/whoami" || route == "apps" || route == "sessions" ||
                     route == "telemetry";
  if (!known) return plain(404, "not found");
  if ((route == "runner/whoami") != get || (route != "runner/whoami") != post)
    return plain(405, "method not allowed");
  if (!s.authorised(req.authorization)) return plain(401, "the runner token is not valid");
  if (route == "runner/whoami") return json({{"ok", true}});
  if (route == "telemetry") return s.telemetry(req);

  auto body = runner::ParseSorted(req.body);
  if (!body) return plain(400, "the request body is not JSON: " + body.error().Text());
  if (!body->is_object()) return plain(400, "the request body is not a JSON object");
  return route == "apps" ? s.apps(*body) : s.sessions(*body);
}

}  // namespace kestrova::service
