// The telemetry chain: each record hashed over its canonical body, signed and sent after the last.
#include "internal/runner/telemetry.h"

#include <sodium.h>

#include "internal/runner/json.h"

namespace kestrova::runner {
namespace {

// The static is set once, even with several threads calling, and a failure is remembered rather
// than retried. sodium_init gives 0 the first time, 1 when already done and -1 on failure, hence
// the test for >= 0.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The reason the service gave for refusing a record.
std::string refusalText(const Json& reply) {
  auto it = reply.find("message");
  if (it == reply.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  // A message that cannot be written as JSON is reported like an absent one.
  auto text = WriteJSON(*it, WriteOptions{.escapeHTML = false});
  return text ? *text : "<nil>";
}

}  // namespace

// sodium_memzero is a store the compiler may not drop as dead.
KeyPair::~KeyPair() { sodium_memzero(privateKey.data(), privateKey.size()); }

Result<KeyPair> GenerateKeyPair() {
  if (!sodiumReady()) return Fail("cannot initialise the crypto library");
  KeyPair pair;
  if (crypto_sign_keypair(pair.publicKey.data(), pair.privateKey.data()) != 0)
    return Fail("cannot make a key pair");
  // The result holds a copy; the local pair wipes its own private key as it leaves scope.
  return pair;
}

// The parts are fed in one after another, so they need not be joined in memory. Without the line
// feed, "ab" with "c" would hash like "a" with "bc".
std::string RecordHash(std::string_view prev, std::string_view canonicalBody) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(prev.data()),
                            prev.size());
  const unsigned char lineFeed = '\n';
  crypto_hash_sha256_update(&state, &lineFeed, 1);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(canonicalBody.data()),
                            canonicalBody.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // 32 bytes give 64 digits, and one more place holds the terminator, which the returned string
  // leaves out.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

Result<Checkpoint> Send(const Client& client, const Session& session,
                        std::span<const uint8_t, 64> privateKey, std::string_view kind, int64_t seq,
                        std::string_view prev, const Json& body) {
  // This comes first so that a body with no canonical form fails before anything is signed or
  // posted.
  auto canon = canonical(body);
  if (!canon) return std::unexpected(canon.error());
  if (!sodiumReady()) return Fail("cannot initialise the crypto library");

  const std::string hash = RecordHash(prev, *canon);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(hash.data()),
                       hash.size(), privateKey.data());
  // The length macro counts the terminator, so the array converts straight to a string below.
  char base64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, signature, sizeof signature,
                    sodium_base64_VARIANT_ORIGINAL);

  // Members in ascending name order, as every request body has them.
  Json record = Json::object();
  // The body goes out as given, with its own member order and integer digits, while the hash
  // covers its canonical text.
  record["body"] = body;
  record["hash"] = hash;
  record["kind"] = std::string(kind);
  record["prevHash"] = std::string(prev);
  record["runId"] = session.RunID;
  record["seq"] = seq;
  record["signature"] = std::string(base64);
  record["token"] = session.Token;

  // Starting from an empty object means that a reply left unfilled ends as a refusal with "<nil>".
  Json reply = Json::object();
  if (auto sent = client.post("/api/telemetry", session.Token, record, &reply); !sent)
    return std::unexpected(sent.error());
  // A JSON null reads as no reply at all; any other non-object does not fit.
  if (reply.is_null()) reply = Json::object();
  if (!reply.is_object())
    return Fail(std::string("json: cannot decode ") + reply.type_name() + " into an object");

  auto ok = reply.find("ok");
  // The type is checked before the read because get<bool>() throws on other types; an "ok" of 1 or
  // "true" therefore counts as a refusal. The returned hash is what the next record names as its
  // predecessor.
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>())
    return Checkpoint{seq, std::string(prev), hash};
  return Fail(refusalText(reply));
}

}  // namespace kestrova::runner
