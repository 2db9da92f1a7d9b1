// What a POSIX system says about itself and about the user.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/platform/system.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable comes back as null, which must not reach std::string's constructor.
  return v ? std::string(v) : std::string();
}

fs::path ConfigDir() {
  // Getenv gives the same empty string for unset and empty, so one test covers both.
  if (std::string xdg = Getenv("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  if (std::string home = Getenv("HOME"); !home.empty()) return fs::path(home) / ".config";
  return ".";
}

std::optional<std::pair<unsigned, unsigned>> UserIDs() {
  if (::geteuid() == 0) return std::nullopt;
  return std::pair<unsigned, unsigned>{::geteuid(), ::getegid()};
}

bool IsTerminal(Stream stream) { return ::isatty(stream == Stream::Out ? 1 : 2) == 1; }

// The streams carry bytes as written already.
void PrepareStandardStreams() {}

int LogicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call fails where the kernel's mask is larger than
  // cpu_set_t; the online count below then answers.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell, which becomes 1 here.
  return n > 0 ? static_cast<int>(n) : 1;
}

// Each name is a literal, so the returned view stays valid for the whole run.
std::string_view OSName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unix";
#endif
}

}  // namespace kestrova::platform
