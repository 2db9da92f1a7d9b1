// The tests' HTTP server on 127.0.0.1, plain or over TLS, recording what it received.
#include "internal/testutil/loopback_server.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrova::testutil {
namespace {

// Binds `server` to a port on 127.0.0.1 the system chooses, serves it on
// `thread` and returns the port once it answers. A test cannot go on
// without its server, so one that cannot bind or start within the limit
// ends the test binary with the reason, rather than leaving it waiting.
int startOrDie(httplib::Server& server, std::thread& thread, const char* what) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::fprintf(stderr, "%s: cannot bind a port on 127.0.0.1\n", what);
    std::abort();
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running()) {
    if (*ended || std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s: the server on port %d did not start\n", what, port);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace

struct LoopbackServer::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  Handler handler;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Received> received;

  void serve(const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.method = req.method;
    r.path = req.target.empty() ? req.path : req.target;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[lower] = value;
    }
    r.body = req.body;
    {
      std::lock_guard<std::mutex> lock(mu);
      received.push_back(r);
    }
    Reply reply = handler(r);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
  }
};

LoopbackServer::LoopbackServer(Handler handler, const TLSFiles& tls)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->handler = std::move(handler);
  if (tls.cert.empty()) {
    impl->server = std::make_unique<httplib::Server>();
  } else {
    auto server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
    if (!server->is_valid()) {
      std::fprintf(stderr, "loopback server: cannot load %s\n", tls.cert.c_str());
      std::abort();
    }
    impl->server = std::move(server);
    impl->tls = true;
  }
  auto route = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  const std::string any = R"(/.*)";
  impl->server->Get(any, route);
  impl->server->Post(any, route);
  impl->server->Put(any, route);
  impl->server->Delete(any, route);
  impl->port = startOrDie(*impl->server, impl->thread, "loopback server");
}

LoopbackServer::LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), TLSFiles{}) {}

LoopbackServer::LoopbackServer(int status, std::string body)
    : LoopbackServer([status, body](const Received&) { return Reply{status, body}; }) {}

LoopbackServer::~LoopbackServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::Port() const { return impl_->port; }

std::string LoopbackServer::Origin() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<Received> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

int UnusedPort() {
  // bind_to_any_port also listens, and stop() closes the socket only once the
  // server runs; a socket left listening would make connections hang instead
  // of being refused.
  httplib::Server probe;
  std::thread thread;
  const int port = startOrDie(probe, thread, "unused port");
  probe.stop();
  thread.join();
  return port;
}

}  // namespace kestrova::testutil
