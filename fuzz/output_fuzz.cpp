// Fuzz target: the readings of docker's output, its host port and a
// one-line excerpt for messages.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "internal/localrun/source.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string port = localrun::hostPort(raw);
  KESTROVA_CHECK(port.find('\n') == std::string::npos && port.find(':') == std::string::npos);
  const std::string line = localrun::tail(raw);
  KESTROVA_CHECK(!line.empty() && line.find('\n') == std::string::npos);
  KESTROVA_CHECK(line.size() <= 300);  // the excerpt is the end of the output
  return 0;
}
