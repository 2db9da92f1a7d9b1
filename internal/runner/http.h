// A small synchronous HTTP client over libcurl, for the API client.
//
// One call makes one exchange (redirects included) on a fresh connection;
// nothing is kept between calls, so Do may be called from several tasks at
// once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace kestrova::runner::http {

struct Options {
  // The limit over the whole exchange: connecting, sending, following
  // redirects and reading the reply body. 0 means no limit.
  long timeoutMs = 30000;
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, nothing else
  std::string body;  // sent with its length known in advance (not for GET)
};

struct Response {
  int status = 0;
  // The status line of the last response after redirects, as received after
  // the protocol version ("401 Unauthorized"). Under HTTP/2 and later, which
  // carry no reason phrase, the code and the standard phrase for it.
  std::string statusLine;
  std::string body;  // as much of the body as could be read
};

// Makes the exchange. Fails with a Plain error when the request cannot be
// built (a URL that does not parse, lacks a scheme or host, or names a scheme
// other than http and https; a header value holding a line break), and with
// a Transport error when the exchange fails before the final reply's headers
// have arrived (refused, name resolution, TLS, the time limit, too many
// redirects). A failure while reading the body is not an error: the bytes read
// so far are the body.
Result<Response> Do(const Request& request, const Options& options = {});

// The standard reason phrase for a status code, or "" for an unknown one.
std::string_view StatusText(int code);

// The status line that Response::statusLine holds for a received status
// line such as "HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404 \r\n".
std::string statusLineOf(std::string_view received);

}  // namespace kestrova::runner::http
