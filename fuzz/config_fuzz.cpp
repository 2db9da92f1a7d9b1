// Fuzz target: the settings file as anything may have left it.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz/support.h"
#include "internal/config/config.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = [] {
    const auto& dir = fuzz::privateTemp();
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    std::filesystem::create_directories(config::Path().parent_path());
    return config::Path();
  }();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const config::Saved saved = config::Load();
  // Never fails; an origin it gives is one the file held as a string.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KESTROVA_CHECK(saved.API.empty() || text.find('"') != std::string_view::npos);
  return 0;
}
