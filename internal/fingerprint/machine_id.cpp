// The machine identifier: a hash of this computer's identity text.
#include <sodium.h>

#include "internal/fingerprint/arch.h"
#include "internal/fingerprint/fingerprint.h"
#include "internal/fingerprint/identity.h"
#include "internal/platform/identity.h"
#include "internal/platform/system.h"

namespace kestrova::fingerprint {

std::string fallbackIdentity() {
  std::string arch(kArch);
  return std::string(platform::OSName()) + "/" + arch + "/" + arch;
}

std::string identityText() { return identityFrom(platform::MachineIdentity()); }

std::string identityFrom(std::string_view systemText) {
  return systemText.empty() ? fallbackIdentity() : std::string(systemText);
}

std::string MachineID() { return machineIDFrom(identityText()); }

std::string machineIDFrom(const std::string& identityText) {
  const std::string message = "kestrova-machine\n" + identityText;
  unsigned char digest[crypto_hash_sha256_BYTES];
  // A no-op after the first call. Its failure would concern the random
  // source only, which hashing does not use.
  [[maybe_unused]] const int ready = sodium_init();
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

}  // namespace kestrova::fingerprint
