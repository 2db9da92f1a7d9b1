// The program's entry: hands the arguments to the command they name.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kestrova/commands.h"
#include "internal/base/last_resort.h"
#include "internal/platform/platform.h"

#ifdef _WIN32
#include "cmd/kestrova/wide_args.h"
#endif

namespace {

int run(const std::vector<std::string>& given) {
  // A reader that went away (`kestrova fingerprint | head -1`) fails a
  // write; it does not end the program before it has cleaned up.
  kestrova::platform::IgnoreBrokenPipe();
  std::vector<std::string_view> args(given.begin(), given.end());
  return kestrova::cmd::dispatch(
      args, {std::cout, std::cerr, kestrova::platform::IsTerminal(kestrova::platform::Stream::Err)});
}

}  // namespace

#ifdef _WIN32
// Windows gives the command line in UTF-16 and, to main, in the ANSI code
// page, which loses every character outside it. The program works in UTF-8,
// so it takes the wide form and converts it, refusing what is not text.
int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return kestrova::LastResort(std::cerr, [&] {
    std::vector<std::u16string_view> wide;
    for (int i = 1; i < argc; ++i) wide.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    auto args = kestrova::cmd::ArgsToUtf8(wide);
    if (!args) {
      std::cerr << args.error().Text() << "\n";
      return 2;
    }
    return run(*args);
  });
}
#else
int main(int argc, char** argv) {
  return kestrova::LastResort(std::cerr, [&] { return run({argv + 1, argv + argc}); });
}
#endif
