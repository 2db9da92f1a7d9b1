#include "internal/localrun/source.h"

namespace kestrova::localrun {}  // namespace kestrova::localrun
