// The desktop window: a loopback page for users who do not use the
// command line.
#pragma once

namespace kestrova::desk {

// Serves the window, opens it in the user's browser and blocks until the
// process is stopped. Returns only when the server cannot listen: then 1.
int Start();

}  // namespace kestrova::desk
