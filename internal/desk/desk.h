// The desktop window: a loopback page for users who do not use the
// command line.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/result.h"

namespace kestrova::desk {

// Serves the window, opens it in the user's browser and blocks until the
// process is stopped (its console's stop signal: platform::StopOnSignals).
// Then it stops a test that is running, waits for its clean-up and returns
// the stop's status (130 for Ctrl+C, 143 for SIGTERM). Returns 1 at once when
// the server cannot listen.
int Start();

// Writes the page that the browser is opened with: a new file in the
// temporary directory, readable by its owner only, that sends the browser
// on to `address`. The address holds the window's key, which a program's
// arguments would show to every user of the computer; a file's name does
// not. Whoever calls this removes the file.
[[nodiscard]] Result<std::filesystem::path> WriteLaunchFile(const std::string& address);

}  // namespace kestrova::desk
