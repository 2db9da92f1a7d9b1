// What the stand-in service has received, as its page's JSON shows it, for
// tests that run against it.
#pragma once

#include "internal/base/json.h"
#include "internal/service/server.h"

namespace kestrova::testutil {

// The latest run that `service` received, or null when it has none.
SortedJson NewestRun(service::Service& service);

}  // namespace kestrova::testutil
