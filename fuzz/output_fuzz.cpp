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
  // The port goes into the app's address as it is: a port number or nothing.
  KESTROVA_CHECK(port.empty() || (port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                                  std::stoi(port) >= 1 && std::stoi(port) <= 65535));
  const std::string line = localrun::tail(raw);
  KESTROVA_CHECK(!line.empty() && line.find('\n') == std::string::npos);
  KESTROVA_CHECK(line.size() <= 300);  // the excerpt is the end of the output
  return 0;
}
