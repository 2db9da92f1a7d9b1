// Inside desk: who may use the window. Whoever holds its key, at its own
// address, and for a change from its own page.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "internal/base/result.h"

namespace kestrova::desk {

// A key made anew: 64 hexadecimal digits from the system's random source.
[[nodiscard]] Result<std::string> newKey();

// Whether the request carries `key`, once, as `key` in its query.
bool keyed(const httplib::Request& req, const std::string& key);

// Why a request to the window at `port` comes from elsewhere, or nothing.
// `method` is the method as it was sent.
std::optional<std::string> foreign(const httplib::Request& req, const std::string& method, int port);

}  // namespace kestrova::desk
