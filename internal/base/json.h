// The JSON value type used across the program.
//
// `Json` keeps an object's members in the order they were put in, which is
// how a record (such as the hardware record) keeps its field order on the
// wire. `SortedJson` is any JSON value whose objects, at every depth, keep
// their members in ascending byte order of their keys; a value built that
// way and converted to `Json` keeps the sorted order.
#pragma once

#include <nlohmann/json.hpp>

namespace kestrova {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

}  // namespace kestrova
