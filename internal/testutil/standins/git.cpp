// Stands in for git where the real one cannot be driven: a Windows build
// under wine cannot wait on a Linux program. "clone ... DEST" copies the
// tree that FAKE_GIT_TREE names into DEST, as a clone would leave it.
//   FAKE_GIT_CALLS  a file to which each call appends its arguments,
//                   separated by tabs, as one line
//   FAKE_GIT_FAIL   when set, clone prints it on standard error and exits
//                   with status 128, as git does when a clone fails
// Only the standard library is used, so the same source builds for every
// system the program is built for.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::string calls = env("FAKE_GIT_CALLS"); !calls.empty()) {
    std::ofstream out(calls, std::ios::app | std::ios::binary);
    for (size_t i = 0; i < args.size(); ++i) out << (i > 0 ? "\t" : "") << args[i];
    out << "\n";
  }
  if (args.empty() || args[0] != "clone" || args.size() < 3) {
    std::fputs("usage: git clone [options] URL DEST\n", stderr);
    return 129;
  }
  if (const std::string fail = env("FAKE_GIT_FAIL"); !fail.empty()) {
    std::fprintf(stderr, "%s\n", fail.c_str());
    return 128;
  }
  std::error_code ec;
  const std::filesystem::path dest = std::filesystem::path(args.back());
  std::filesystem::create_directories(dest, ec);
  if (!ec)
    std::filesystem::copy(std::filesystem::path(env("FAKE_GIT_TREE")), dest,
                          std::filesystem::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "fatal: could not copy the tree: %s\n", ec.message().c_str());
    return 128;
  }
  std::fprintf(stderr, "Cloning into '%s'...\n", args.back().c_str());
  return 0;
}
