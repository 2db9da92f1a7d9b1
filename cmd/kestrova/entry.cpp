// The program's body: the streams made ready, then the command named.
#include "cmd/kestrova/entry.h"

#include <iostream>
#include <string_view>

#include "cmd/kestrova/commands.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

namespace kestrova::cmd {

int RunProgram(const std::vector<std::string>& given) {
  // A reader that went away (`kestrova fingerprint | head -1`) fails a
  // write; it does not end the program before it has cleaned up.
  platform::IgnoreBrokenPipe();
  std::vector<std::string_view> args(given.begin(), given.end());
  return dispatch(args, {std::cout, std::cerr, platform::IsTerminal(platform::Stream::Err)});
}

}  // namespace kestrova::cmd
