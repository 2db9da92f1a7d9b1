// The desktop window: a loopback page for users who do not use the
// command line.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/result.h"

namespace kestrova::desk {

// Serves the window, opens it in the user's browser and blocks until the
// process is stopped. Returns only when the server cannot listen: then 1.
int Start();

// Writes the page that the browser is opened with: a new file in the
// temporary directory, readable by its owner only, that sends the browser
// on to `address`. The address holds the window's key, which a program's
// arguments would show to every user of the computer; a file's name does
// not. Whoever calls this removes the file.
[[nodiscard]] Result<std::filesystem::path> WriteLaunchFile(const std::string& address);

}  // namespace kestrova::desk
