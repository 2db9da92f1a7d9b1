#include "internal/testutil/loopback_server.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

namespace kestrova::testutil {

struct LoopbackServer::Impl {
  httplib::Server server;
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

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  auto route = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  const std::string any = R"(/.*)";
  impl->server.Get(any, route);
  impl->server.Post(any, route);
  impl->server.Put(any, route);
  impl->server.Delete(any, route);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::LoopbackServer(int status, std::string body)
    : LoopbackServer([status, body](const Received&) { return Reply{status, body}; }) {}

LoopbackServer::~LoopbackServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::Port() const { return impl_->port; }

std::string LoopbackServer::Origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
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
  int port = probe.bind_to_any_port("127.0.0.1");
  std::thread thread([&probe] { probe.listen_after_bind(); });
  while (!probe.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  probe.stop();
  thread.join();
  return port;
}

}  // namespace kestrova::testutil
