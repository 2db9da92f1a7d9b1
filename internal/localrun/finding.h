// One result of the source scan. Names rules and relative paths, never a
// value from the user's project.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace kestrova::localrun {

struct Finding {
  std::string id;      // the rule
  std::string title;   // a short heading for the user
  std::string status;  // "fail" or "pass"
  std::string detail;  // one or two sentences for the user

  SortedJson toJSON() const {
    return SortedJson{{"id", id}, {"title", title}, {"status", status}, {"detail", detail}};
  }
};

}  // namespace kestrova::localrun
