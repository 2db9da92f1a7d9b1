// The JSON value type used across the program.
//
// `Json` keeps an object's members in the order they were put in, which is
// how a record (such as the hardware record) keeps its field order on the
// wire. Map-shaped values whose members go out sorted by name are built as
// `JsonMap` (objects ordered by the bytes of their keys) and converted, which
// keeps that order.
#pragma once

#include <nlohmann/json.hpp>

namespace kestrova {

using Json = nlohmann::ordered_json;
using JsonMap = nlohmann::json;

}  // namespace kestrova
