// Runs a real child process for tests and collects what it printed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testutil {

inline constexpr std::chrono::seconds kChildLimit{120};

struct ChildResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

// Runs `argv` (argv[0] is a path) with the current environment changed by
// `env`: each pair sets a variable, or unsets it when the value is nullopt.
// Standard input is empty. A child still running after kChildLimit is
// killed, and its status is then -1.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace kestrova::testutil
