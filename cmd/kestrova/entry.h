// The program's body, behind the entry that each system's main file gives it.
#pragma once

#include <string>
#include <vector>

namespace kestrova::cmd {

// Runs the command that `args` (the arguments after the program's name, in
// UTF-8) name, and gives the exit status.
int RunProgram(const std::vector<std::string>& args);

}  // namespace kestrova::cmd
