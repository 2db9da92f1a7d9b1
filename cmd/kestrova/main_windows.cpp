// The program's entry on Windows, which gives the command line in UTF-16.
#include <iostream>
#include <string_view>
#include <vector>

#include "cmd/kestrova/entry.h"
#include "cmd/kestrova/wide_args.h"
#include "internal/base/last_resort.h"
#include "internal/platform/system.h"

// To main the arguments come in the ANSI code page, which loses every
// character outside it. The program works in UTF-8, so it takes the wide
// form and converts it, refusing what is not text. wmain has no implicit
// return: every path returns.
int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  kestrova::platform::PrepareStandardStreams();
  return kestrova::LastResort(std::cerr, [&] {
    std::vector<std::u16string_view> wide;
    for (int i = 1; i < argc; ++i) wide.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    auto args = kestrova::cmd::ArgsToUtf8(wide);
    if (!args) {
      std::cerr << args.error().Text() << "\n";
      return 2;
    }
    return kestrova::cmd::RunProgram(*args);
  });
}
