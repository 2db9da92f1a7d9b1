// The desktop window: a loopback page for users who do not use the
// command line.
#pragma once

namespace kestrova::desk {

// Serves the window, opens it in the user's browser and blocks until the
// process is stopped (its console's stop signal: platform::StopOnSignals).
// Then it stops a test that is running, waits for its clean-up and returns
// the stop's status (130 for Ctrl+C, 143 for SIGTERM). Returns 1 at once when
// the server cannot listen.
int Start();

}  // namespace kestrova::desk
