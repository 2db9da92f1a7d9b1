// The identity of a POSIX computer: the machine-id file that systemd and
// D-Bus keep.
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/fingerprint/identity.h"

namespace kestrova::fingerprint {

// Without a registry GUID every computer would hash the same fallback text
// and share one identifier, so these systems use the machine-id that systemd
// writes (the older D-Bus copy where it is missing). Its value is only ever
// hashed, never sent.
std::string identityText() {
  return identityFromFiles({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::string identityFromFiles(const std::vector<std::filesystem::path>& paths) {
  for (const std::filesystem::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::string id(TrimSpace(text.str()));
    if (!id.empty()) return id;
  }
  return fallbackIdentity();
}

}  // namespace kestrova::fingerprint
