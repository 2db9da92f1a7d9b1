// Inside desk: each client's connection served for as long as it lasts, and
// what a request's body leaves on it for the next request.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova::desk {

// The login's two texts, and what a route that reads no body lets through.
inline constexpr size_t kMaxSmallBody = 1u << 20;

// The connections that have not yet shown the window's key (connection.cpp).
class Strangers;

// The library's server with each connection served by a stream of our own
// (connection.cpp): it keeps bytes of a next request that came with this
// one, bounds each request's line and headers in bytes, lines and time,
// waits minutes, not seconds, for a stalled body, gives up at once when the
// server stops, and passes every method on to the routes. A few connections
// at a time may be strangers' (keyShown); a newer one closes the oldest, so
// that slow peers without the key cannot hold the workers that the page
// needs. It listens with workers to spare and never shares its port. No
// exception leaves a worker: a route that throws is answered 500 and its
// connection closed.
class HttpServer final : public httplib::Server {
 public:
  HttpServer();
  ~HttpServer() override;

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::unique_ptr<Strangers> strangers_;
};

// The request being served carried the window's key: its connection is no
// longer a stranger's.
void keyShown();

// The methods whose body the library hands to a content reader.
bool streamedMethod(std::string_view m);

// The request's method as the client sent it: a method that the library does
// not route reaches the routes as a POST.
const std::string& methodOf(const httplib::Request& req);

uint64_t contentLength(const httplib::Request& req);

// After a reply to a request whose body was not read to its end: the
// connection cannot carry another request.
void closeAfter(httplib::Response& res);

// Routes that read no body still see it read, up to a bound, so that the
// connection can carry the next request; past the bound it is closed.
void drain(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

}  // namespace kestrova::desk
