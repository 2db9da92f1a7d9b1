// The probe's own arithmetic, which its tests check directly: how many
// loops carry a crowd, and how the latencies are summed up. Only the
// probe's own files include this.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrova::localrun {

// How many curl event loops, each on a thread of its own, carry a crowd of
// `vu` (plain http on Linux has a leaner loop, and one of it is enough):
// one per processor this process may run on, no more than one per 64 users,
// and between 1 and 4.
int64_t probeLoops(int64_t vu);

// The element at index p * (n - 1), truncated, of ascending `values`; 0 for
// an empty list.
double percentile(const std::vector<double>& values, double p);

// The larger of `a` and `b`.
int64_t maxOf(int64_t a, int64_t b);

}  // namespace kestrova::localrun
