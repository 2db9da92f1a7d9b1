// The system's trusted authorities on Windows: the certificate store, which
// the TLS library reads only when asked.
#include "internal/platform/tls.h"

namespace kestrova::platform {

bool SystemAuthoritiesOnRequest() { return true; }

}  // namespace kestrova::platform
