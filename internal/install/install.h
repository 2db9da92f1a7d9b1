// The self-install: a copy of the running program in the user's program
// folder (Dir in dir.h).
#pragma once

#include <filesystem>
#include <ostream>

#include "internal/base/result.h"

namespace kestrova::install {

// Copies the running executable, its links resolved, to Dir()/ProgramName(),
// making the folder as needed, and prints on `out` where it went and how to
// log in next. Returns the installed file's path.
//
// When the running program is that file already (a link to it counts),
// nothing is printed or changed. The copy replaces an installed file whole
// or not at all: a copy cut short, or an old copy that is still running,
// never leaves a broken program behind. A copy that was killed leaves only
// a hidden file without execute permission, which the next install removes. On failure nothing is printed and
// the error says which step failed; a folder made on the way stays.
Result<std::filesystem::path> CopySelf(std::ostream& out);

}  // namespace kestrova::install
