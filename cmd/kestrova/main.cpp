// The program's entry: hands the arguments to the command they name.
#include <iostream>
#include <string_view>
#include <vector>

#include "cmd/kestrova/commands.h"
#include "internal/base/last_resort.h"
#include "internal/platform/platform.h"

int main(int argc, char** argv) {
  return kestrova::LastResort(std::cerr, [&] {
    // A reader that went away (`kestrova fingerprint | head -1`) fails a
    // write; it does not end the program before it has cleaned up.
    kestrova::platform::IgnoreBrokenPipe();
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return kestrova::cmd::dispatch(
        args, {std::cout, std::cerr, kestrova::platform::IsTerminal(kestrova::platform::Stream::Err)});
  });
}
