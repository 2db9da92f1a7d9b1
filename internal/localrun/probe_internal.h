// The probe's own workings, which its tests and benchmarks reach directly:
// its loops by name, how many of them carry a crowd, and how the latencies
// are summed up. Only the probe's own files, tests and benchmarks include
// this.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/stop.h"
#include "internal/localrun/crowd.h"
#include "internal/localrun/probe.h"

namespace kestrova::localrun {

// The loops this system can run, in the order of crowd::LoopKind, which is
// the order of preference for http.
std::vector<crowd::LoopKind> AvailableLoops();
// A loop's name, for test and benchmark names: "plain", "plain-poll",
// "portable".
std::string_view LoopName(crowd::LoopKind kind);

// probe() with `kind`'s loop wherever it can carry the target: the plain
// loop carries http alone, so an https target, like any target of a loop
// this system lacks, goes to the portable loop. probe() is this with the
// first of AvailableLoops().
Measurement probeWith(crowd::LoopKind kind, std::string_view target, int64_t vu, int64_t total,
                      const StopRequest* stop = nullptr);

// How many curl event loops, each on a thread of its own, carry a crowd of
// `vu` (plain http has a leaner loop, and one of it is enough):
// one per processor this process may run on, no more than one per 64 users,
// and between 1 and 4.
int64_t probeLoops(int64_t vu);

// The element at index p * (n - 1), truncated, of ascending `values`; 0 for
// an empty list.
double percentile(const std::vector<double>& values, double p);

// The larger of `a` and `b`.
int64_t maxOf(int64_t a, int64_t b);

}  // namespace kestrova::localrun
