// Stands in for git where the real one cannot be driven: a Windows build
// under wine cannot wait on a Linux program. "clone ... DEST" copies the
// tree that FAKE_GIT_TREE names into DEST, as a clone would leave it: what
// lies under .git/objects (packs, their indexes, loose objects) read-only,
// as git makes them.
//   FAKE_GIT_MOVE   when set, the tree is moved into DEST instead, so that
//                   the links in it stay links, which a copy would follow
//                   on a system whose library does not see them (Windows)
//   FAKE_GIT_CALLS  a file to which each call appends its arguments,
//                   separated by tabs, as one line
//   FAKE_GIT_FAIL   when set, clone prints it on standard error and exits
//                   with status 128, as git does when a clone fails
// Only the standard library is used, and on Windows the wide command line,
// so the same source builds for every system the program is built for.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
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
  namespace fs = std::filesystem;
  std::error_code ec;
  // UTF-8, which a path made from a narrow string on Windows would not read.
  const fs::path dest = fs::path(std::u8string(args.back().begin(), args.back().end()));
  const fs::path tree = env("FAKE_GIT_TREE");
  if (!env("FAKE_GIT_MOVE").empty()) {
    fs::create_directories(dest.parent_path(), ec);
    if (!ec) fs::rename(tree, dest, ec);
  } else {
    fs::create_directories(dest, ec);
    if (!ec) fs::copy(tree, dest, fs::copy_options::recursive, ec);
    constexpr fs::perms kWrite = fs::perms::owner_write | fs::perms::group_write |
                                 fs::perms::others_write;
    for (fs::recursive_directory_iterator it(dest / ".git" / "objects", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file()) fs::permissions(it->path(), kWrite, fs::perm_options::remove, ec);
    if (ec == std::errc::no_such_file_or_directory) ec.clear();  // a tree without .git
  }
  if (ec) {
    std::fprintf(stderr, "fatal: could not copy the tree: %s\n", ec.message().c_str());
    return 128;
  }
  std::fprintf(stderr, "Cloning into '%s'...\n", args.back().c_str());
  return 0;
}
