// Fuzz target: the flag parser over any argument list, with the flags of
// the run command.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "cmd/kestrova/flags.h"
#include "fuzz/support.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string_view> args;
  while (!in.empty() && args.size() < 64) args.push_back(in.field());

  cmd::FlagSet flags("run");
  struct Flag {
    const char *name, *value;
    bool shown;
  };
  for (const Flag& f : {Flag{"api", "https://api.invalid", true}, Flag{"token", "t", false},
                        Flag{"app", "", true}, Flag{"tier", "full", true}, Flag{"target", "", true},
                        Flag{"zip", "", true}, Flag{"git", "", true}, Flag{"about", "", true}})
    flags.Define(f.name, f.value, std::string("the ") + f.name, f.shown);
  std::ostringstream err;
  const int status = flags.Parse(args, err);
  // Parsed, or a help listing (0) or a bad flag (2), and then words to say so.
  KESTROVA_CHECK(status == -1 || status == 0 || status == 2);
  KESTROVA_CHECK(status == -1 || !err.str().empty());
  if (status == -1) (void)flags.Get("zip");
  return 0;
}
