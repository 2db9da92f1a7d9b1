// What differs between operating systems, behind one seam: every facility
// in a header of its own, which callers may include directly.
//
// Each facility has one implementation file per system, <facility>_posix.cpp
// (Linux and the other POSIX systems) and <facility>_windows.cpp, chosen by
// CMake; what both systems share is in common.cpp. Nothing outside this
// folder includes a system header for these facilities.
#pragma once

#include "internal/platform/browser.h"
#include "internal/platform/files.h"
#include "internal/platform/identity.h"
#include "internal/platform/process.h"
#include "internal/platform/sockets.h"
#include "internal/platform/system.h"
#include "internal/platform/token.h"
