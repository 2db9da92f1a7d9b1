// This computer's own identity as the system keeps it: the registry's
// machine GUID on Windows, the machine-id file elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::platform {

// The text this computer gives as its identity, trimmed of white space: on
// Windows the whole answer of the registry tool to the query for the machine
// GUID, exactly as it prints it (key path and value type included); elsewhere
// the machine-id that systemd writes (the older D-Bus copy where it is
// missing). Empty when the system gives none.
std::string MachineIdentity();

// The trimmed content of the first of `paths` that holds anything but white
// space; empty when none does. How MachineIdentity reads the machine-id
// files.
std::string FirstFileText(const std::vector<std::filesystem::path>& paths);

}  // namespace kestrova::platform
