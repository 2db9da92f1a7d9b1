// A real HTTP server on 127.0.0.1 for tests, plain or over TLS: answers
// each request through a handler and records what it received.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/testutil/test_ca.h"

namespace kestrova::testutil {

struct Received {
  std::string method;
  std::string path;  // with the query, as requested
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool Has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // such as a Location
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const Received&)>;

  // Listens on 127.0.0.1 at a port the system chooses, until destroyed.
  explicit LoopbackServer(Handler handler);
  // The same over TLS with the certificate and key in `tls`.
  LoopbackServer(Handler handler, const TLSFiles& tls);
  // Answers every request alike.
  LoopbackServer(int status, std::string body);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const;
  std::string Origin() const;  // "http://127.0.0.1:PORT" or "https://...", no trailing "/"
  std::vector<Received> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int UnusedPort();

}  // namespace kestrova::testutil
