#include "internal/localrun/stage.h"

namespace kestrova::localrun {

// Zips and git addresses need the local container, which this build does not
// carry yet; the run says so before it registers anything.
Result<Stage> sourceStage(const Request&, std::string_view, std::string_view, const Log&, Undo&) {
  return Fail("this build cannot run a zip or a git address yet; give the address of an app "
              "that is already running");
}

}  // namespace kestrova::localrun
