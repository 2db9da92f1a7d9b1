// The API client: the service's routes, the JSON post they share, and how
// each reply is judged.
#include "internal/runner/client.h"

#include <sodium.h>

#include <initializer_list>
#include <optional>
#include <variant>

#include "internal/base/text.h"
#include "internal/runner/http.h"
#include "internal/runner/json.h"

namespace kestrova::runner {
namespace {

const http::Options& optionsOf(const Client& c) {
  static const http::Options defaults;
  return c.HTTP != nullptr ? *c.HTTP : defaults;
}

void addAuthorization(const Client& c, http::Request& req) {
  if (!c.Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.Token);
}

// One field of a reply record and the JSON member it is decoded from.
struct Field {
  std::string_view member;
  std::variant<std::string*, bool*> target;
};

// Decodes the members of `reply` into `fields`. A member name matches its
// field exactly, or else without regard to ASCII case, so "OK" fills `ok`.
// Members without a field are ignored; null leaves the field as it is. A
// member of the wrong JSON type is an error, but decoding goes on, so the
// fields around it are still filled; the first such error is returned.
Result<> decodeFields(const Json& reply, std::initializer_list<Field> fields) {
  if (reply.is_null()) return {};
  if (!reply.is_object())
    return Fail(std::string("json: cannot decode ") + reply.type_name() + " into an object");
  std::optional<Error> first;
  for (const auto& [name, value] : reply.items()) {
    const Field* field = nullptr;
    for (const Field& f : fields)
      if (f.member == name) field = &f;
    if (field == nullptr)
      for (const Field& f : fields)
        if (field == nullptr && EqualFold(f.member, name)) field = &f;
    if (field == nullptr || value.is_null()) continue;
    const auto mismatch = [&](std::string_view want) {
      if (!first)
        first = Error(std::string("json: cannot decode ") + value.type_name() + " into member \"" +
                      std::string(field->member) + "\" of type " + std::string(want));
    };
    if (auto* text = std::get_if<std::string*>(&field->target)) {
      if (value.is_string())
        **text = value.get<std::string>();
      else
        mismatch("string");
    } else if (auto* flag = std::get_if<bool*>(&field->target)) {
      if (value.is_boolean())
        **flag = value.get<bool>();
      else
        mismatch("boolean");
    }
  }
  if (first) return Fail(*first);
  return {};
}

}  // namespace

Result<> Client::post(std::string_view path, std::string_view session, const Json& body,
                      Json* dest) const {
  auto encoded = encode(body);
  if (!encoded) return Fail(encoded.error());

  http::Request req{"POST", API + std::string(path), {}, std::move(*encoded)};
  req.headers.emplace_back("Content-Type", "application/json");
  addAuthorization(*this, req);
  if (!session.empty()) req.headers.emplace_back("X-Kestrova-Session", std::string(session));

  auto res = http::Do(req, optionsOf(*this));
  if (!res) return Fail(res.error());
  if (res->status >= 300) return Fail(res->statusLine + ": " + std::string(TrimSpace(res->body)));
  if (dest == nullptr || res->body.empty()) return {};
  auto reply = parseJSON(res->body);
  if (!reply) return Fail(reply.error());
  *dest = std::move(*reply);
  return {};
}

Result<> Client::Ping() const {
  http::Request req{"GET", API + "/api/runner/whoami", {}, {}};
  addAuthorization(*this, req);
  auto res = http::Do(req, optionsOf(*this));
  if (!res) {
    if (res.error().Is(ErrorKind::Transport) || res.error().Is(ErrorKind::Timeout))
      return Fail(Error::Wrap("API unreachable: ", res.error()));
    return Fail(res.error());
  }
  if (res->status >= 300) return Fail(std::string(TrimSpace(res->body)));
  return {};
}

Result<std::string> Client::EnsureApp(std::string_view name, std::string_view about) const {
  Json body = Json::object();  // members in ascending name order
  body["name"] = std::string(name);
  body["summary"] = std::string(about);
  Json reply;
  if (auto sent = post("/api/apps", "", body, &reply); !sent) return Fail(sent.error());

  bool ok = false;
  std::string slug, message;
  if (auto d = decodeFields(reply, {{"ok", &ok}, {"slug", &slug}, {"message", &message}}); !d)
    return Fail(d.error());
  if (ok && !slug.empty()) return slug;
  return Fail(message.empty() ? "The app name was refused." : message);
}

Result<> Client::Open(std::string_view appSlug, std::string_view tier,
                      std::span<const uint8_t, 32> publicKey, const Json& hardware,
                      std::string_view machineID, Session& session) const {
  session = Session{};
  if (sodium_init() < 0) return Fail("cannot start libsodium");
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  char key[sodium_base64_ENCODED_LEN(32, kVariant)];
  sodium_bin2base64(key, sizeof key, publicKey.data(), publicKey.size(), kVariant);

  Json body = Json::object();  // members in ascending name order; hardware keeps its own
  body["appSlug"] = std::string(appSlug);
  body["hardware"] = hardware;
  body["machineId"] = std::string(machineID);
  body["publicKey"] = std::string(key);
  body["tier"] = std::string(tier);
  Json reply;
  if (auto sent = post("/api/sessions", "", body, &reply); !sent) return Fail(sent.error());

  if (auto d = decodeFields(reply, {{"token", &session.Token},
                                    {"nonce", &session.Nonce},
                                    {"seed", &session.Seed},
                                    {"runId", &session.RunID},
                                    {"expiresAt", &session.ExpiresAt},
                                    {"message", &session.Message},
                                    {"ok", &session.OK}});
      !d)
    return Fail(d.error());
  if (!session.OK || session.Token.empty()) {
    if (session.Message.empty()) session.Message = "session was refused";
    return Fail(session.Message);
  }
  return {};
}

}  // namespace kestrova::runner
