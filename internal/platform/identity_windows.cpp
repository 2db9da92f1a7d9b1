// The Windows computer's identity: the machine GUID in the registry.
#include "internal/base/text.h"
#include "internal/platform/identity.h"
#include "internal/platform/process.h"

namespace kestrova::platform {

// The whole trimmed answer of the query counts, key path and value type
// included, exactly as the tool prints it; the GUID is not picked out.
std::string MachineIdentity() {
  std::optional<std::string> out = CaptureOutput(
      "reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  return out ? std::string(TrimSpace(*out)) : std::string();
}

}  // namespace kestrova::platform
