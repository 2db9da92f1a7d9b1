// Inside desk: the page that the user's browser is opened with.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/result.h"

namespace kestrova::desk {

// Writes the page that the browser is opened with: a new file in the
// temporary directory, readable by its owner only, that sends the browser
// on to `address`. The address holds the window's key, which a program's
// arguments would show to every user of the computer; a file's name does
// not. Whoever calls this removes the file; its name carries this
// process's id, so that a window started later removes the file of one that
// was killed before it could.
[[nodiscard]] Result<std::filesystem::path> writeLaunchFile(const std::string& address);

}  // namespace kestrova::desk
