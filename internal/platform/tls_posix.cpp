// The system's trusted authorities on POSIX systems: the TLS library's own
// bundle file, which it opens unasked.
#include "internal/platform/tls.h"

namespace kestrova::platform {

bool SystemAuthoritiesOnRequest() { return false; }

}  // namespace kestrova::platform
