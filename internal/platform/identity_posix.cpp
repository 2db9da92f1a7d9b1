// The identity of a POSIX computer: the machine-id file that systemd and
// D-Bus keep.
#include "internal/platform/identity.h"

namespace kestrova::platform {

// Without a registry GUID every computer would hash the same fallback text
// and share one identifier, so these systems use the machine-id that systemd
// writes (the older D-Bus copy where it is missing). Its value is only ever
// hashed, never sent.
std::string MachineIdentity() {
  return FirstFileText({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace kestrova::platform
