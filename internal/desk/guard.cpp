// The window's guard: its key, and the checks of Host, Origin and
// Sec-Fetch-Site.
#include "internal/desk/guard.h"

#include <sodium.h>

#include <string_view>

#include "internal/base/text.h"

namespace kestrova::desk {
namespace {

std::string hostPort(std::string_view host, int port) {
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Result<std::string> newKey() {
  if (sodium_init() < 0) return Fail("cannot make the window's key: no random source");
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  std::string key = sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  sodium_memzero(random, sizeof random);
  return key;
}

// Any process on this computer can reach the port, and so can the code
// under test from a container where the engine forwards to the host's
// loopback. Only whoever was given the printed address holds the key.
bool keyed(const httplib::Request& req, const std::string& key) {
  if (key.empty() || req.get_param_value_count("key") != 1) return false;
  const std::string given = req.get_param_value("key");
  return given.size() == key.size() && sodium_memcmp(given.data(), key.data(), key.size()) == 0;
}

// Pages of other sites can make the user's browser send requests here.
// A foreign Host header is a name that was made to resolve to us (DNS
// rebinding), so its page could read the replies; a POST from a foreign
// origin would start a test with its own API origin and the saved token.
// Command-line clients send neither Origin nor Sec-Fetch-Site.
std::optional<std::string> foreign(const httplib::Request& req, const std::string& method, int port) {
  if (req.has_header("Host")) {
    const std::string host = req.get_header_value("Host");
    if (host != hostPort("127.0.0.1", port) && !EqualFold(host, hostPort("localhost", port)))
      return "This window answers only at its own address.";
  }
  if (method != "POST") return std::nullopt;
  bool refused = false;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    refused = origin != "http://" + hostPort("127.0.0.1", port) &&
              origin != "http://" + hostPort("localhost", port);
  }
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (EqualFold(site, "cross-site") || EqualFold(site, "same-site")) refused = true;
  if (refused) return "This window takes requests from its own page only.";
  return std::nullopt;
}

}  // namespace kestrova::desk
