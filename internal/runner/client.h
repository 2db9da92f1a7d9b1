// The client of the service's HTTP API.
//
// Holds no connection state. Several tasks may share one Client while none
// of them changes its fields. Every request carries the runner token as a
// bearer credential when the token is not empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace kestrova::runner {

namespace http {
struct Options;
}

// The service's answer to Open.
struct Session {
  std::string Token;   // the session token
  std::string Nonce;   // echoed in the hello record
  std::string Seed;
  std::string RunID;
  std::string ExpiresAt;
  std::string Message;  // the reason of a refusal
  bool OK = false;
};

struct Client {
  std::string API;    // origin with an optional path prefix, no trailing "/"
  std::string Token;  // empty: no Authorization header at all
  const http::Options* HTTP = nullptr;  // absent: the defaults, 30 s per request

  // Checks the runner token: GET /api/runner/whoami. Unreachable:
  // "API unreachable: " + the transport error, kept as the cause. Status of
  // 300 or more: the trimmed reply body alone.
  [[nodiscard]] Result<> Ping() const;

  // Registers the app and returns its slug. A reply without `ok` true and a
  // slug fails with the reply's message, or "The app name was refused.".
  [[nodiscard]] Result<std::string> EnsureApp(std::string_view name, std::string_view about) const;

  // Opens a run session. `session` is reset and receives what the service
  // answered, also when the session is refused (then it holds the refusal in
  // Message, "session was refused" when the service gave none). Reply members
  // match the fields without regard to case; one of the wrong JSON type fails.
  [[nodiscard]] Result<> Open(std::string_view appSlug, std::string_view tier,
                              std::span<const uint8_t, 32> publicKey, const Json& hardware,
                              std::string_view machineID, Session& session) const;

  // POSTs `body` to API + `path`. The body is written in its stored member
  // order: build map-shaped bodies as SortedJson (sorted by name) or insert the
  // members of a Json in ascending name order. `session`, when not empty, goes in the
  // X-Kestrova-Session header. A status of 300 or more fails with the status
  // line, ": " and the trimmed reply body. Otherwise, when `dest` is given and
  // the reply has a body, the body is parsed into `dest` (a parse failure is
  // the error); an empty body leaves `dest` untouched.
  [[nodiscard]] Result<> post(std::string_view path, std::string_view session, const Json& body,
                              Json* dest) const;
};

}  // namespace kestrova::runner
