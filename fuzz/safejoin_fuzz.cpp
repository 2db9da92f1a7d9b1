// Fuzz target: where a zip entry's name may land under the unpacking root.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "internal/localrun/source.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = "/work-root/src";
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto target = localrun::safeJoin(root, name);
  if (!target) return 0;
  // Lexically below the root or the root itself: no "..", no way up.
  const std::filesystem::path clean = target->lexically_normal();
  const std::filesystem::path rel = clean.lexically_relative(root);
  KESTROVA_CHECK(!rel.empty());
  KESTROVA_CHECK(*rel.begin() != "..");
  KESTROVA_CHECK(clean.native().starts_with(root.native()));
  return 0;
}
