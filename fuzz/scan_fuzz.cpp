// Fuzz target: the scanner over a project of any file names and contents,
// with symbolic links that lead anywhere, inside the project and out of it.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/localrun/source.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Files beside the project, each of which a link may lead to: an env file
// that names a secret, one in a folder, and one directly beside the root.
// Each is watched for opening and reading, and none may be.
class Outside {
 public:
  Outside() {
    const fs::path base = fuzz::privateTemp();
    fs::create_directories(base / "outside" / "sub");
    for (const fs::path& file : {base / "outside" / ".env", base / "outside" / "sub" / ".env",
                                 base / "beside.env"})
      std::ofstream(file, std::ios::binary) << "OUTSIDE_SECRET=1\npassword login eval(\n";
    events_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    KESTROVA_CHECK(events_ >= 0);
    for (const fs::path& watched : {base / "outside", base / "outside" / "sub", base / "beside.env"})
      KESTROVA_CHECK(inotify_add_watch(events_, watched.c_str(), IN_OPEN | IN_ACCESS) >= 0);
  }

  // Whether anything outside was opened or read since the last call.
  bool touched() const {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    while (read(events_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int events_ = -1;
};

// Whether a folder on the way from `root` down to `target` is a link: what
// is placed there would land wherever the link leads.
bool throughLink(const fs::path& root, const fs::path& target) {
  fs::path at = root;
  const fs::path rel = target.lexically_relative(root);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (std::next(it) == rel.end()) break;
    at /= *it;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
  }
  return false;
}

}  // namespace

// The input is NUL-separated: a name, its contents, the next name...; a
// name with "/" makes folders, and one that would leave the project is
// skipped (it is placed as the unpacking of a zip would place it). A name
// that begins with "@" makes a symbolic link instead, whose target is the
// contents as written ("../outside/.env", "sub", "/x"); an absolute target
// is taken from the private folder rather than the system's root, so that
// everything outside the project that a link can name is watched. Links are
// made after the files, never through another link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Outside outside;
  const fs::path root = fuzz::privateTemp() / "project";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);

  struct Link {
    fs::path at, to;
  };
  std::vector<Link> links;
  fuzz::Input in(data, size);
  for (int entries = 0; !in.empty() && entries < 32; ++entries) {
    std::string_view name = in.field();
    const std::string_view contents = in.field();
    const bool link = name.starts_with('@');
    if (link) name.remove_prefix(1);
    auto target = localrun::safeJoin(root, name);
    if (!target || *target == root) continue;
    if (link) {
      fs::path to = contents.starts_with('/')
                        ? fuzz::privateTemp() / fs::path(contents.substr(1))
                        : fs::path(contents);
      links.push_back({*target, std::move(to)});
      continue;
    }
    fs::create_directories(target->parent_path(), ec);
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  for (const Link& l : links) {
    if (throughLink(root, l.at)) continue;
    fs::create_directories(l.at.parent_path(), ec);
    if (!throughLink(root, l.at)) fs::create_symlink(l.to, l.at, ec);
  }

  (void)outside.touched();  // what making the project did, not the scan
  for (const localrun::Finding& f : localrun::scanSource(root))
    KESTROVA_CHECK((f.status == "fail" || f.status == "pass") && !f.id.empty());
  KESTROVA_CHECK(!outside.touched());
  return 0;
}
