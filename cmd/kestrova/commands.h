// The program's commands. Each takes the arguments after its name and
// returns the process's exit status: 0 success, 1 the command's own work
// failed, 2 a usage error.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

#include "internal/base/json.h"

namespace kestrova::cmd {

struct Io {
  std::ostream& out;  // progress lines, results
  std::ostream& err;  // errors, usage, flag messages
  bool errIsTerminal = false;  // err is a terminal: long steps may show an updating line
};
using Args = std::span<const std::string_view>;

// Picks the command named by argv[0] (the first argument after the
// program's name) and runs it.
int dispatch(Args argv, Io io);

int login(Args args, Io io);
int run(Args args, Io io);
int fingerprint(Args args, Io io);
int doInstall(Args args, Io io);
int desktop(Args args, Io io);

void printUsage(std::ostream& err);

// Writes `value` indented by two spaces, "<", ">" and "&" escaped, and one
// line feed after it. A failure to write is ignored.
void writeJSON(std::ostream& out, const Json& value);

}  // namespace kestrova::cmd
