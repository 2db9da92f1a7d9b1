// What differs between operating systems, behind one seam: every facility
// in a header of its own, which callers may include directly.
//
// Each facility has one implementation file per system, <facility>_posix.cpp
// (Linux and the other POSIX systems) and <facility>_windows.cpp, chosen by
// CMake; what both systems share is in common.cpp. Nothing outside this
// folder includes a system header for these facilities.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/platform/browser.h"
#include "internal/platform/files.h"
#include "internal/platform/identity.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/platform/token.h"

namespace kestrova::platform {

// ---- Sockets: kept here as they were, in platform_posix.cpp and
// platform_windows.cpp, until they get a header of their own.

// A connected TCP socket as the system names it: a descriptor on POSIX, a
// SOCKET on Windows.
using Socket = std::uintptr_t;

enum class Ready { Yes, No, Failed };

// Waits up to `limit` until `sock` has something to read (data or the
// peer's end) or, with `write`, room to write.
Ready WaitSocket(Socket sock, bool write, std::chrono::milliseconds limit);
// What has arrived on `sock`, up to `n` bytes into `data`: the count, 0 at
// the peer's end, -1 on an error. Does not wait once WaitSocket said Yes.
std::int64_t ReadSocket(Socket sock, char* data, size_t n);
// Writes up to `n` bytes: the count, or -1 on an error. A peer that has
// gone is an error, never a signal that ends the process.
std::int64_t WriteSocket(Socket sock, const char* data, size_t n);
// Ends both directions of `sock` and closes it.
void CloseSocket(Socket sock);

// ---- End of sockets.

}  // namespace kestrova::platform
