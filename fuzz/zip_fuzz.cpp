// Fuzz target: unpacking any archive. Whatever it holds, every file lands
// under the root, and a preparation that fails leaves no work directory.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz/support.h"
#include "internal/localrun/source.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Every entry under `dir`, links not followed, lies within `root`; a link
// may point anywhere, but none may have been written through.
void checkUnder(const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path parent = it->path().parent_path();
    KESTROVA_CHECK(fuzz::inside(root, parent));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& base = fuzz::privateTemp();
  const fs::path zip = base / "in.zip";
  const fs::path box = base / "box";  // the root and a sibling that must stay empty
  const fs::path root = box / "root";
  const fs::path sibling = box / "sibling";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(root);
  fs::create_directories(sibling);
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  (void)localrun::unzip(zip, root);
  checkUnder(root, root);
  KESTROVA_CHECK(fs::is_empty(sibling));
  size_t inBox = 0;
  for (const auto& e : fs::directory_iterator(box)) {
    (void)e;
    ++inBox;
  }
  KESTROVA_CHECK(inBox == 2);

  // The whole preparation, in the private temporary folder: on failure it
  // leaves nothing there; on success its clean-up does.
  const fs::path tmp = base / "tmp";
  auto prepared = localrun::prepareSource(zip.string(), "", [](std::string_view) {});
  if (prepared) {
    checkUnder(prepared->dir, prepared->dir);
    prepared->clean();
  }
  KESTROVA_CHECK(fs::is_empty(tmp));
  return 0;
}
