// A small synchronous HTTP client over libcurl, for the API client, and
// what the load probe shares with it: curl's start and the authorities that
// https peers are checked against. What an address is and where a redirect
// may go is url.h's.
//
// One call makes one exchange (redirects included) on a fresh connection;
// nothing is kept between calls, so Do may be called from several tasks at
// once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/stop.h"
#include "internal/runner/url.h"

namespace kestrova::runner::http {

// The most of a reply body that is read. The service's replies are a few
// hundred bytes; a larger one is refused rather than held in memory.
inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;

// Starts libcurl for this process, once however many tasks ask at the same
// time. Do calls it, and so does every other user of curl here (the load
// probe) before its first handle; a failure names the library's reason.
Result<> StartCurl();

// The file of certificate authorities that https peers are checked
// against, named as curl's command line reads it: CURL_CA_BUNDLE, else
// SSL_CERT_FILE (empty counts as unset); empty when neither names one. This
// is how a user behind a company's TLS proxy trusts its authority. It takes
// the place of the system's bundle file where that is what the TLS library
// trusts; on Windows it is trusted beside the system's certificate store.
// Certificates and host names are always checked; nothing turns that off.
std::string TrustedAuthorities();

// The bits of curl's CURLOPT_SSL_OPTIONS that every https handle here gets:
// on Windows CURLSSLOPT_NATIVE_CA, since OpenSSL there does not read the
// system's certificate store by itself; 0 elsewhere.
long SSLOptions();

struct Options {
  // The limit over the whole exchange: connecting, sending, following
  // redirects and reading the reply body. 0 means no limit.
  long timeoutMs = 30000;
  // When given, a stop requested on it ends the exchange at once, wherever
  // it is (connecting, waiting for the reply, reading it), with a Transport
  // error "stopped"; a stop requested before the call sends nothing.
  const StopRequest* stop = nullptr;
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
// built (a URL that ParseURL refuses, a header value holding a line break),
// and with a Transport error when it cannot be sent (a URL that Requestable
// refuses) or the exchange fails before the final reply's headers have
// arrived (refused, name resolution, TLS, the time limit, more than
// kMaxRedirects redirects). A reply body longer than kMaxReplyBytes fails
// with a Plain error. Any other failure while reading the body is not an
// error: the bytes read so far are the body.
//
// Redirects (300, 301, 302, 303, 307 and 308 with a Location) are followed
// only to the same origin, so the headers, among them the credentials, and
// the body never go to another host; a redirect elsewhere is the final reply
// with its own status. 303, and 301 and 302 after a POST, continue as a GET
// without the body and its Content-Type. The time limit covers every hop.
Result<Response> Do(const Request& request, const Options& options = {});

// The standard reason phrase for a status code, or "" for an unknown one.
std::string_view StatusText(int code);

// The status line that Response::statusLine holds for a received status
// line such as "HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404 \r\n".
std::string statusLineOf(std::string_view received);

}  // namespace kestrova::runner::http
