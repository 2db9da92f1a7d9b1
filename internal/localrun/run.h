// The certification run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kestrova::localrun {

// The run request.
struct Request {
  std::string API;      // required; trailing "/" removed before use
  std::string Token;    // required
  std::string App;      // required
  std::string Tier;     // exactly "full" stays "full"; anything else is "sample"
  std::string Target;   // an app that is already running
  std::string ZipPath;  // a zip of the app's source on this computer
  std::string GitURL;   // a git address of the app's source
  std::string About;    // what the app does
};

// One progress line, without a line feed.
using Log = std::function<void(std::string_view line)>;

// Carries one run from the request to the published result and returns the
// verdict sentence. `log` is called from the caller's task, in order.
Result<std::string> Execute(const Request& req, const Log& log);

}  // namespace kestrova::localrun
