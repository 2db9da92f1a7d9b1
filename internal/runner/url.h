// The rule for reading an HTTP address and for where its redirects may lead,
// shared by the API client and the load probe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kestrova::runner::http {

// The most redirects followed in a row, by the API client and the probe
// alike; the next one fails the exchange.
inline constexpr int kMaxRedirects = 10;

// Where an address sends a request.
struct URL {
  std::string scheme;          // lower case; empty when the text names none
  bool hasAuthority = false;   // "//" follows the scheme
  std::string host;            // lower case, an IPv6 literal in brackets; may be empty
  int port = 0;                // as written, else the scheme's default (0 when it has none)
};

// Reads `text` as a URL reference (RFC 3986). Fails with a Plain error
// "invalid URL ..." when it does not parse: a character outside the URL
// alphabet (white space and controls included), a "%" without two hex
// digits, a leading ":" with no scheme before it, a colon in the first
// segment of a reference without a scheme ("127.0.0.1:8080/x"), or an
// authority whose host or port is malformed. Anything else parses, whether
// or not a request can be sent to it ("localhost:8080", "http://", "ftp://x").
Result<URL> ParseURL(std::string_view text);

// Fails when a parsed address cannot be requested: a scheme other than http
// and https, or no host (also "http:/host" and "http:///host", which have
// no authority or an empty one).
Result<> Requestable(const URL& url);

// Same scheme, host and port (after case and default ports are settled):
// the only place a redirect is followed to.
bool SameOrigin(const URL& a, const URL& b);

}  // namespace kestrova::runner::http
