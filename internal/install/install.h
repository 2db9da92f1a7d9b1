// The self-install: a copy of the running program in the user's program
// folder.
#pragma once

#include <filesystem>

#include "internal/base/result.h"

namespace kestrova::install {

// Copies the running executable into the install folder, prints its own
// lines on standard output and returns the copy's path.
Result<std::filesystem::path> CopySelf();

}  // namespace kestrova::install
