// The program's entry where arguments arrive as UTF-8 bytes.
#include <iostream>

#include "cmd/kestrova/entry.h"
#include "internal/base/last_resort.h"
#include "internal/platform/system.h"

int main(int argc, char** argv) {
  kestrova::platform::PrepareStandardStreams();
  return kestrova::LastResort(std::cerr,
                              [&] { return kestrova::cmd::RunProgram({argv + 1, argv + argc}); });
}
