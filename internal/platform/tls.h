// Where this system keeps the certificate authorities that a TLS client
// trusts when the user names none.
#pragma once

namespace kestrova::platform {

// Whether the TLS library must be told to read the system's own store of
// trusted authorities: true on Windows, whose store is no file that OpenSSL
// finds by itself; false where the system's authorities are the bundle file
// that the TLS library opens on its own.
bool SystemAuthoritiesOnRequest();

}  // namespace kestrova::platform
