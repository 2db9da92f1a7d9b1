// Where the program is installed: one rule per system, in dir_posix.cpp and
// dir_windows.cpp.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrova::install {

// The folder that install copies the program into. Creates nothing.
std::filesystem::path Dir();

// The installed program's file name in Dir().
std::string_view ProgramName();

}  // namespace kestrova::install
