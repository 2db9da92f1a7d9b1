// The outside commands of the source side, git's clone and docker's steps,
// each with its time limit and the run's stop request.
#include "internal/localrun/source.h"

namespace kestrova::localrun {

platform::Ran runTimeout(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, const StopRequest* stop,
                         platform::RunOptions options) {
  options.limit = limit;
  options.stop = stop;
  return platform::Run(program, args, options);
}

}  // namespace kestrova::localrun
