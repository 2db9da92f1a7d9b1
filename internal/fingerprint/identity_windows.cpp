// The Windows computer's identity: the machine GUID in the registry.
#include "internal/base/text.h"
#include "internal/fingerprint/identity.h"
#include "internal/fingerprint/measure.h"

namespace kestrova::fingerprint {

// The whole trimmed answer of the query counts, key path and value type
// included, exactly as the tool prints it; the GUID is not picked out.
std::string identityText() {
  std::string text(TrimSpace(output(
      "reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"})));
  return text.empty() ? fallbackIdentity() : text;
}

}  // namespace kestrova::fingerprint
