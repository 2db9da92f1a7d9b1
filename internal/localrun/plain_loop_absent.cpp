// The plain loop where its HTTP reader (http_parser) is not built: it is
// not offered, and curl's loops carry plain http too.
#include "internal/localrun/crowd.h"

namespace kestrova::localrun::crowd {

bool PlainLoopBuilt() { return false; }

PlainRequest ReadPlainRequest(const std::string&) { return {}; }

std::unique_ptr<Loop> PlainLoop(const Address&, int64_t, Tally&, LoopKind) { return nullptr; }

}  // namespace kestrova::localrun::crowd
