// Where the machine identifier's text comes from, and how the identifier
// is derived from it, private to this folder.
//
// identity_windows.cpp asks the registry for the machine GUID;
// identity_posix.cpp reads the machine-id file that systemd and D-Bus keep.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::fingerprint {

// The text the identifier is derived from: this computer's own identity, or
// fallbackIdentity() when the system gives none. Never empty.
std::string identityText();

// "<os>/<arch>/<arch>" with the build's names, e.g. "windows/amd64/amd64":
// the identity of every computer that gives none of its own.
std::string fallbackIdentity();

// The identifier of the computer whose identity is `identityText`: 32
// lower-case hexadecimal characters of a hash of it.
std::string machineIDFrom(const std::string& identityText);

#ifndef _WIN32
// The trimmed content of the first of `paths` that holds anything but white
// space; fallbackIdentity() when none does.
std::string identityFromFiles(const std::vector<std::filesystem::path>& paths);
#endif

}  // namespace kestrova::fingerprint
