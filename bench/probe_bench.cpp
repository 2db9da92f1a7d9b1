// Runs the load probe once and prints what it measured together with what it
// cost this process: one JSON line. With a loop's name the probe runs on
// that loop wherever it can carry the target (probeWith).
//
//   probe_bench TARGET VU TOTAL [plain|plain-poll|portable]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/json.h"
#include "internal/localrun/probe.h"
#include "internal/localrun/probe_internal.h"

namespace {

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using kestrova::localrun::crowd::LoopKind;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: probe_bench TARGET VU TOTAL [plain|plain-poll|portable]\n");
    return 2;
  }
  const std::string target = argv[1];
  const int64_t vu = std::strtoll(argv[2], nullptr, 10);
  const int64_t total = std::strtoll(argv[3], nullptr, 10);
  LoopKind loop = LoopKind::kPlain;  // as probe() chooses
  if (argc == 5) {
    bool known = false;
    for (const LoopKind k : kestrova::localrun::crowd::kLoopKinds) {
      if (kestrova::localrun::LoopName(k) != argv[4]) continue;
      loop = k;
      known = true;
    }
    if (!known) {
      std::fprintf(stderr, "probe_bench: no loop named %s\n", argv[4]);
      return 2;
    }
  }

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const kestrova::localrun::Measurement m = kestrova::localrun::probeWith(loop, target, vu, total);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  kestrova::Json out = kestrova::Json::object();
  out["virtualUsers"] = m.virtualUsers;
  out["requests"] = total;
  out["wallClockMs"] = m.wallClockMs;
  out["p50Ms"] = m.p50Ms;
  out["p95Ms"] = m.p95Ms;
  out["p99Ms"] = m.p99Ms;
  out["errorRate"] = m.errorRate;
  out["completedRequests"] = m.completedRequests;
  out["cpuSeconds"] = cpuSeconds(after) - cpuSeconds(before);
  out["maxRssKiB"] = after.ru_maxrss;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
