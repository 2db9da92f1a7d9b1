// What is the same on every system, written once with the standard library
// and built for each: file errors, making directories, the search path's
// answer, captured output and the reading of identity files.
#include "internal/platform/common.h"

#include <vector>

#include "internal/base/text.h"
#include "internal/platform/files.h"
#include "internal/platform/identity.h"
#include "internal/platform/process.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

// The comparison is with a portable error condition, so an error code from another category that
// the library maps to it counts as NotFound too.
Error FileError(std::string_view op, const fs::path& path, std::error_code ec) {
  return Error(std::string(op) + " " + PathText(path) + ": " + ec.message(),
               ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound : ErrorKind::Plain);
}

// The generic category reads `err` as an errno value, so ENOENT comes out as NotFound.
Error osError(std::string_view op, const fs::path& path, int err) {
  return FileError(op, path, std::error_code(err, std::generic_category()));
}

Result<> MakeDirs(const fs::path& dir, DirMode mode) {
  // The missing parents are noted first, since only they get the mode.
  std::error_code ec;
  std::vector<fs::path> missing;
  // Goes upwards from `dir`: for /a/b/c where only /a exists, `missing` becomes /a/b/c, then /a/b.
  // A relative path ends when its parent is empty.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec) || ec) break;
    missing.push_back(p);
    // A root is its own parent, so without this a missing root would keep the loop going for ever.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return Fail(FileError("mkdir", dir, ec));
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms(0755), ec);
    if (ec && mode == DirMode::Required) return Fail(FileError("chmod", p, ec));
  }
  return {};
}

Result<bool> SameFile(const fs::path& a, const fs::path& b) {
  auto ia = IdentityOf(a);
  if (!ia) return Fail(ia.error());
  auto ib = IdentityOf(b);
  if (!ib) return Fail(ib.error());
  return *ia == *ib;
}

std::optional<std::string> ReadSmallFile(const fs::path& path, size_t limit) {
  const std::optional<FileHandle> file = openRegularFile(path);
  if (!file) return std::nullopt;
  std::string text;
  char chunk[16384];
  int64_t got = 0;
  while ((got = ReadSome(*file, chunk, sizeof chunk)) > 0) {
    // `text` never outgrows `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a read of 3 stops here and leaves `got` at 3, which gives nullopt below; a read
    // of 2 fits, and the next one returns 0.
    if (static_cast<size_t>(got) > limit - text.size()) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  CloseFile(*file);
  if (got != 0) return std::nullopt;  // a read failed, or the limit was passed
  return text;
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

void keepTail(std::string& out, size_t room) {
  // Cuts by bytes: 10 bytes with room for 4 lose the first 6, even in the middle of a UTF-8
  // character.
  if (out.size() > room) out.erase(0, out.size() - room);
}

bool OnSearchPath(const std::string& program) { return findProgram(program).has_value(); }

std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args) {
  Ran ran = Run(name, args, RunOptions{.limit = std::chrono::milliseconds(0), .withStderr = false});
  // Without a status, whatever output was collected is dropped.
  if (!ran.status) return std::nullopt;
  return std::move(ran.output);
}

// A file that cannot be read, is too large or is blank after trimming gives way to the next; the
// result is empty when none has text.
std::string FirstFileText(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    auto text = ReadSmallFile(path, kSmallFileLimit);
    if (!text) continue;
    std::string id(TrimSpace(*text));
    if (!id.empty()) return id;
  }
  return {};
}

}  // namespace kestrova::platform
