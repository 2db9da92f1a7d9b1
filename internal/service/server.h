// The stand-in service's HTTP side: the API routes under a path prefix, the
// runs as JSON, and the page, on a loopback address only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kestrova::service {

struct Options {
  std::string token;              // the one runner token accepted
  std::string host = "127.0.0.1"; // 127.0.0.1, localhost or ::1
  int port = 0;                   // 0: chosen by the system
  std::string prefix = "/certify";
  // Both given: the service speaks https with this certificate and key (PEM
  // files); neither: plain http.
  std::string certFile, keyFile;
};

// The request as the routes see it.
struct Request {
  std::string method, path;
  std::string authorization, session;  // header values, empty when absent
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();  // stops serving
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds and serves on a thread of its own. Fails on a host that is not a
  // loopback name, on a bad prefix, on a certificate or key that cannot be
  // loaded, or when the port cannot be bound.
  Result<> Start();
  // Stops serving and waits for the server's thread. Safe to call twice.
  void Stop();

  int Port() const;
  // The API origin: "http://127.0.0.1:PORT" (or "https://...") followed by
  // the prefix.
  std::string Origin() const;

  // Answers one request; the HTTP server calls this for every route.
  Reply Handle(const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The address to bind for a host name: loopback names only.
Result<std::string> LoopbackAddress(std::string_view host);

// The prefix with every trailing "/" removed; it must start with "/" (or be
// empty) and hold only letters, digits, "-", "_", "." and "/".
Result<std::string> NormalisePrefix(std::string_view prefix);

}  // namespace kestrova::service
