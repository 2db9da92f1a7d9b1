// Fuzz target: JSON text from outside through every reader, and the
// canonical form that telemetry hashes cover.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "internal/runner/json.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The canonical text of any value reads back as the same value and is
  // its own canonical text.
  if (auto value = runner::DecodeGeneric(text)) {
    auto first = runner::marshal(*value);
    if (first) {
      auto again = runner::DecodeGeneric(*first);
      KESTROVA_CHECK(again.has_value());
      KESTROVA_CHECK(*again == runner::sortValue(*value));
      auto second = runner::marshal(*again);
      KESTROVA_CHECK(second.has_value() && *second == *first);
    }
  }

  // A reply kept in its own order: written back in every form, and its
  // canonical bytes are those of the text they were written as.
  if (auto reply = runner::parseJSON(text)) {
    for (const runner::WriteOptions options :
         {runner::WriteOptions{}, runner::WriteOptions{.escapeHTML = false, .indent = 2}}) {
      auto written = runner::WriteJSON(*reply, options);
      if (!written) continue;
      auto back = runner::parseJSON(*written);
      KESTROVA_CHECK(back.has_value());
    }
    if (auto canon = runner::canonical(*reply)) {
      auto decoded = runner::DecodeGeneric(*canon);
      KESTROVA_CHECK(decoded.has_value());
      KESTROVA_CHECK(runner::marshal(*decoded).value_or("") == *canon);
    }
  }
  (void)runner::ParseSorted(text);
  (void)runner::ParseSortedFirst(text);
  return 0;
}
