// The load probe: a crowd of virtual users sending plain GETs at one address.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/stop.h"

namespace kestrova::localrun {

// The result of one probe. The three percentiles and the error rate are
// always doubles, the other members always integers; a probe record carries
// this object unchanged.
struct Measurement {
  int64_t virtualUsers = 0;
  int64_t completedRequests = 0;  // requests answered with a status below 500
  int64_t wallClockMs = 0;
  int64_t cpuPercent = -1;        // no processor reading is taken
  double p50Ms = 0;
  double p95Ms = 0;
  double p99Ms = 0;
  double errorRate = 0;           // a fraction between 0 and 1

  SortedJson toJSON() const;
};

// Sends `total` GETs of `target` from `vu` concurrent users (clamped so that
// total >= vu >= 1) and waits for all of them. A request that gets no
// response within 2 seconds, or a status of 500 or more, is an error and
// counts as 2000.0 ms. Never fails. When `stop` is requested the crowd
// stops within a fraction of a second, and the measurement means nothing.
Measurement probe(std::string_view target, int64_t vu, int64_t total,
                  const StopRequest* stop = nullptr);

}  // namespace kestrova::localrun
