#include "internal/runner/telemetry.h"

#include <sodium.h>

namespace kestrova::runner {
namespace {

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  if (!sodiumReady()) return Fail("cannot initialise the crypto library");
  KeyPair pair;
  if (crypto_sign_keypair(pair.publicKey.data(), pair.privateKey.data()) != 0)
    return Fail("cannot make a key pair");
  return pair;
}

std::string recordHash(std::string_view prev, std::string_view canonicalBody) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(prev.data()), prev.size());
  const unsigned char lineFeed = '\n';
  crypto_hash_sha256_update(&state, &lineFeed, 1);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(canonicalBody.data()),
                            canonicalBody.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace kestrova::runner
