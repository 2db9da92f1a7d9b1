// Stands in for the docker program where the real one cannot be driven: a
// Windows build under wine cannot wait on a Linux program. It answers as
// the container step expects and keeps a record of what it was asked.
//   FAKE_DOCKER_CALLS  a file to which each call appends its arguments,
//                      separated by tabs, as one line
//   FAKE_DOCKER_PORT   what "port" prints (by default 127.0.0.1:49153)
//   FAKE_DOCKER_FAIL   the command (run, exec, port) that prints
//                      $FAKE_DOCKER_SAYS and exits with status 125
// Only the standard library is used, and on Windows the wide command line,
// so the same source builds for every system the program is built for.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testutil/standins/arguments.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = standinArguments(argc, argv);
  if (const std::string calls = env("FAKE_DOCKER_CALLS"); !calls.empty()) {
    std::ofstream out(calls, std::ios::app | std::ios::binary);
    for (size_t i = 0; i < args.size(); ++i) out << (i > 0 ? "\t" : "") << args[i];
    out << "\n";
  }
  const std::string command = args.empty() ? "" : args[0];
  if (!command.empty() && command == env("FAKE_DOCKER_FAIL")) {
    std::fputs(env("FAKE_DOCKER_SAYS").c_str(), stdout);
    return 125;
  }
  if (command == "run") std::puts("4f1c2d9e8b7a");
  if (command == "exec" && args.size() > 2 && args[2] == "bash") std::puts("HTTP 200");
  if (command == "port") {
    const std::string port = env("FAKE_DOCKER_PORT");
    std::puts(port.empty() ? "127.0.0.1:49153" : port.c_str());
  }
  if (command == "rm" && args.size() > 2) std::puts(args[2].c_str());
  return 0;
}
