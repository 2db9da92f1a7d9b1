// The signed, hash-chained telemetry records of a run.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/runner/client.h"

namespace kestrova::runner {

// The chain's position after one record.
struct Checkpoint {
  int64_t Seq = 0;
  std::string Prev;  // the predecessor hash this record named; empty for the first
  std::string Hash;  // this record's hash, 64 lower-case hexadecimal characters
};

// A run's Ed25519 key pair. The private key is the 32-byte seed followed by
// the public key. It is made fresh for every run and never stored: every
// KeyPair, copies included, wipes its private key when it ends, so the key
// leaves no trace in memory after the run, however the run ended.
struct KeyPair {
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> privateKey{};

  ~KeyPair();
};

// A new key pair from the system's secure random source.
Result<KeyPair> GenerateKeyPair();

// SHA-256 over `prev`, a line feed and `canonicalBody`, in lower-case hex.
std::string RecordHash(std::string_view prev, std::string_view canonicalBody);

// Sends one telemetry record: hashes the canonical form of `body` after
// `prev`, signs the hash's 64 hex characters with `privateKey` and posts the
// record to /api/telemetry. Succeeds only when the reply's "ok" is the
// boolean true; otherwise fails with the reply's "message" as text ("<nil>"
// when it is absent or null; a message that is not a string is written as
// compact JSON without HTML escapes, so 42 gives "42"). An empty or null reply
// counts as an empty object; any other reply that is not an object fails like
// a decoder error ("json: cannot decode array into an object"). Errors of the
// canonical form and of `post` are returned unchanged; a body without a JSON
// form is never sent. `Send` hashes and signs whatever `seq` and `prev` it is
// given.
Result<Checkpoint> Send(const Client& client, const Session& session,
                        std::span<const uint8_t, 64> privateKey, std::string_view kind, int64_t seq,
                        std::string_view prev, const Json& body);

}  // namespace kestrova::runner
