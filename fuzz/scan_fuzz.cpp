// Fuzz target: the scanner over a project of any file names and contents.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz/support.h"
#include "internal/localrun/source.h"

using namespace kestrova;
namespace fs = std::filesystem;

// The input is NUL-separated: a name, its contents, the next name...; a
// name with "/" makes folders, and one that would leave the project is
// skipped (it is placed as the unpacking of a zip would place it).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = fuzz::privateTemp() / "project";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);

  fuzz::Input in(data, size);
  for (int files = 0; !in.empty() && files < 32; ++files) {
    const std::string_view name = in.field();
    const std::string_view contents = in.field();
    auto target = localrun::safeJoin(root, name);
    if (!target || *target == root) continue;
    fs::create_directories(target->parent_path(), ec);
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  for (const localrun::Finding& f : localrun::scanSource(root))
    KESTROVA_CHECK((f.status == "fail" || f.status == "pass") && !f.id.empty());
  return 0;
}
