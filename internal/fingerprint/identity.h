// How the machine identifier is derived from this computer's identity,
// private to this folder. The identity itself is the platform's to read
// (platform::MachineIdentity).
#pragma once

#include <string>
#include <string_view>

namespace kestrova::fingerprint {

// The text the identifier is derived from: this computer's own identity, or
// fallbackIdentity() when the system gives none. Never empty.
std::string identityText();

// `systemText`, the identity as the system gave it, or fallbackIdentity()
// when that is empty.
std::string identityFrom(std::string_view systemText);

// "<os>/<arch>/<arch>" with the build's names, e.g. "windows/amd64/amd64":
// the identity of every computer that gives none of its own.
std::string fallbackIdentity();

// The identifier of the computer whose identity is `identityText`: 32
// lower-case hexadecimal characters of a hash of it.
std::string machineIDFrom(const std::string& identityText);

}  // namespace kestrova::fingerprint
