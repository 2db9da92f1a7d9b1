// Inside the run: the seam where a zip or a git address becomes an app to
// measure. Only this folder includes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/undo.h"
#include "internal/localrun/finding.h"
#include "internal/localrun/probe.h"
#include "internal/localrun/run.h"

namespace kestrova::localrun {

// What the source stage yields to the run.
struct Stage {
  std::string target;             // where the crowds go
  bool started = false;           // false: the app did not start, nothing is probed
  std::vector<Finding> findings;  // in the scanner's order
};

// Given the request, the normalised tier, the trimmed target and the run's
// log, gets the app up. Pushes its clean-up actions onto `undo` as it makes
// each resource; after a failure it has undone its own work.
using SourceStage = std::function<Result<Stage>(const Request& req, std::string_view tier,
                                                std::string_view target, const Log& log,
                                                Undo& undo)>;

// The source stage of zips and git addresses.
Result<Stage> sourceStage(const Request& req, std::string_view tier, std::string_view target,
                          const Log& log, Undo& undo);

// The same, ended by `stop`: the outside command under way is killed at
// once, and the stage then fails, with its own work undone as after any
// other failure.
Result<Stage> sourceStageWith(const Request& req, std::string_view tier, std::string_view target,
                              const Log& log, Undo& undo, const StopRequest& stop);

// Sends one crowd at the target and sums it up; never fails.
using Probe = std::function<Measurement(std::string_view target, int64_t vu, int64_t total)>;

// The parts of a run that tests replace. Execute uses the real ones, with
// its stop request.
struct Seams {
  SourceStage stage = sourceStage;
  Probe probe = [](std::string_view target, int64_t vu, int64_t total) {
    return localrun::probe(target, vu, total);
  };
};

// Execute with other parts, for tests; `stop`, when given, is looked at
// between the steps, and `busy` is told of the clean-up as Execute tells it.
Result<std::string> execute(const Request& req, const Log& log, const Seams& seams,
                            const StopRequest* stop = nullptr, const Busy& busy = {});

}  // namespace kestrova::localrun
