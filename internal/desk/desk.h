// The desktop window: a loopback page for users who do not use the
// command line.
#pragma once

namespace kestrova::desk {

// Serves the desktop window and returns the process's exit status.
int Start();

}  // namespace kestrova::desk
