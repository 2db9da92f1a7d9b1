// The rule for reading an HTTP address: what parses, what can be requested,
// and which two addresses share an origin.
#include "internal/runner/url.h"

#include <cctype>

namespace kestrova::runner::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// The characters a URL may hold outside a host's brackets: unreserved,
// sub-delims, ":", "@", "/", "?" and "#" (and "%" starting an escape).
bool urlChar(unsigned char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:@/?#%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Host names as curl accepts them: no sub-delims and no escapes, so the host
// we compare is the host curl connects to.
bool hostChar(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

// Checks the characters of the whole text first, then takes the scheme and the authority off the
// front of `rest`. The path, query and user information are checked but not kept in the result.
Result<URL> ParseURL(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail("invalid URL \"" + std::string(text) + "\": " + std::string(why));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Brackets are checked where a host may hold them.
    if (!urlChar(c) && c != '[' && c != ']') return bad("invalid character in the URL");
    // An escape needs two more characters: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so it fails.
    if (c == '%' && (i + 2 >= text.size() || !isHex(static_cast<unsigned char>(text[i + 1])) ||
                     !isHex(static_cast<unsigned char>(text[i + 2]))))
      return bad("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
  }
  // The two searches agree when there is one "#" or none; a second one makes them differ.
  if (text.find('#') != text.find_last_of('#')) return bad("invalid character in the URL");

  URL url;
  bool explicitPort = false;
  std::string_view rest = text;
  if (const size_t end = rest.find_first_of(":/?#"); end != std::string_view::npos && rest[end] == ':') {
    const std::string_view scheme = rest.substr(0, end);
    if (scheme.empty()) return bad("missing protocol scheme");
    bool valid = isAlpha(static_cast<unsigned char>(scheme[0]));
    for (unsigned char c : scheme)
      valid = valid && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!valid) return bad("first path segment in URL cannot contain colon");
    url.scheme = lower(scheme);
    rest.remove_prefix(end + 1);
  }
  if (rest.starts_with("//")) {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The host begins after the last "@". In "a@b@c" that leaves "a@b" as user information, which
    // is refused for its own "@".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (userinfo.find_first_of("@[]") != std::string_view::npos)
        return bad("invalid user information");
      authority.remove_prefix(at + 1);
    }
    // Stays empty both for "host" and for "host:", so either gets the scheme's default port.
    std::string_view port;
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in host");
      const std::string_view literal = authority.substr(1, close - 1);
      if (literal.find(':') == std::string_view::npos ||
          literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
        return bad("invalid IPv6 address in host");
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return bad("invalid character after the host");
      // The brackets stay part of the host, as in "[::1]".
      url.host = lower(authority.substr(0, close + 1));
      port = after.empty() ? after : after.substr(1);
    } else {
      // Splits at the first colon, so an IPv6 address without brackets leaves colons in the port
      // and fails the digit check.
      const size_t colon = authority.find(':');
      const std::string_view host = authority.substr(0, colon);
      for (unsigned char c : host)
        if (!hostChar(c)) return bad("invalid character in host name");
      url.host = lower(host);
      if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    // This must precede the conversion: five digits give at most 99999, which cannot overflow an
    // int.
    if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5)
      return bad("invalid port \":" + std::string(port) + "\" after host");
    if (!port.empty()) {
      int number = 0;
      for (char c : port) number = number * 10 + (c - '0');
      if (number > 65535) return bad("invalid port \":" + std::string(port) + "\" after host");
      url.port = number;
      explicitPort = true;
    }
  }
  // The first scan lets brackets through, so those outside the host are caught here.
  if (rest.find_first_of("[]") != std::string_view::npos) return bad("invalid character in the URL");
  if (!explicitPort) url.port = defaultPort(url.scheme);
  return url;
}

Result<> Requestable(const URL& url) {
  // An exact comparison is enough because ParseURL has lowered the scheme. "localhost:8080" fails
  // here, with "localhost" as its scheme.
  if (url.scheme != "http" && url.scheme != "https")
    return Fail("unsupported protocol scheme \"" + url.scheme + "\"");
  if (url.host.empty()) return Fail("no host in request URL");
  return {};
}

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace kestrova::runner::http
