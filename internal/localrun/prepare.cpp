// Getting the project's source onto this computer: a zip unpacked, or a git
// address cloned, into a fresh work directory that the caller removes with
// the `clean` it gets back. Nothing here sends anything anywhere.
#include <zip.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/localrun/source.h"
#include "internal/platform/files.h"

namespace kestrova::localrun {
namespace fs = std::filesystem;

namespace {

constexpr auto kCloneLimit = std::chrono::seconds(180);
constexpr unsigned kFileMode = 0644;

// Guards against an archive that would fill the disk: the 200 MB limit is
// on the zip, and a small zip can unpack to far more. The entry bound leaves
// room for a shipped node_modules folder, which often holds more than
// 100,000 files.
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
constexpr zip_int64_t kMaxEntries = 1'000'000;
constexpr const char* kTooLarge = "the zip unpacks to more than 4 GiB";
constexpr const char* kTooMany = "the zip has more than 1000000 entries";

constexpr const char* kOutside = "the zip contains a path outside itself";

// Zip creator systems whose external attributes hold a Unix mode, or MS-DOS
// attribute bits.
constexpr zip_uint8_t kUnixCreators[] = {ZIP_OPSYS_UNIX, ZIP_OPSYS_OS_X};
constexpr zip_uint8_t kDosCreators[] = {ZIP_OPSYS_DOS, ZIP_OPSYS_WINDOWS_NTFS, ZIP_OPSYS_VFAT};
constexpr zip_uint32_t kDosDirectory = 0x10;
constexpr zip_uint32_t kTypeMask = 0170000, kRegularType = 0100000;  // S_IFMT, S_IFREG
constexpr zip_uint32_t kExecuteBits = 0111;

// The archive, closed (without writing) on every way out.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za != nullptr) zip_discard(za);
  }
};

Result<> openArchive(const fs::path& src, Archive& archive) {
  // The platform opens the file, so its name reaches the system in the
  // system's own form (UTF-16 on Windows) and libzip needs no per-system
  // call; the source owns the stream from here on and closes it when freed.
  auto file = platform::OpenForReading(src);
  if (!file) return Fail(file.error());
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_filep_create(*file, 0, -1, &err);
  if (source == nullptr) std::fclose(*file);
  if (source != nullptr) {
    archive.za = zip_open_from_source(source, ZIP_RDONLY, &err);
    if (archive.za == nullptr) zip_source_free(source);
  }
  if (archive.za != nullptr) return {};
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return Fail(text);
}

bool isDirectoryEntry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) return false;
  for (zip_uint8_t unix : kUnixCreators)
    if (opsys == unix) return ((attrs >> 16) & 0170000) == 0040000;  // S_IFMT, S_IFDIR
  for (zip_uint8_t dos : kDosCreators)
    if (opsys == dos) return (attrs & kDosDirectory) != 0;
  return false;
}

// The execute bits that a zip made on a Unix system records for a regular
// file: a shipped script or node_modules/.bin tool cannot run without them.
// Nothing else of the mode is taken (no write, setuid, setgid or sticky
// bit), and nothing for a link or a folder.
unsigned recordedExecuteBits(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) return 0;
  const zip_uint32_t mode = attrs >> 16;
  for (zip_uint8_t creator : kUnixCreators)
    if (opsys == creator && (mode & kTypeMask) == kRegularType) return mode & kExecuteBits;
  return 0;
}

// A zip whose every entry lies in one folder, as a "compressed folder" or a
// code host's download makes it, holds the project in that folder. The
// unpacked tree is where the cleaned entry names led, so its top level
// decides: one folder and nothing beside it. Anything else is read from the
// top, as is a work directory that cannot be listed.
fs::path projectDir(const fs::path& work) {
  std::error_code ec;
  fs::directory_iterator it(work, ec);
  if (ec || it == fs::directory_iterator()) return work;
  const fs::path only = it->path();
  const bool folder = fs::is_directory(it->symlink_status(ec));
  if (ec || !folder || it.increment(ec) != fs::directory_iterator() || ec) return work;
  return only;
}

// Refuses, before anything is written, an archive whose entries say they
// unpack to more than the guards allow. The copy counts again, since a
// recorded size can lie.
Result<> checkSizes(zip_t* za, zip_int64_t count) {
  if (count > kMaxEntries) return Fail(kTooMany);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return Fail(zip_strerror(za));
    if (st.valid & ZIP_STAT_SIZE) total += st.size;
    if (total > kMaxUnpackedBytes) return Fail(kTooLarge);
  }
  return {};
}

// Copies the rest of the entry into `out`; `total` counts the bytes of the
// whole archive so far. The reader checks the CRC-32 when it reaches the end.
Result<> copyEntry(zip_file_t* entry, platform::NewFile& out, std::uint64_t& total) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    zip_int64_t got = zip_fread(entry, buf.data(), buf.size());
    if (got < 0) return Fail(zip_error_strerror(zip_file_get_error(entry)));
    if (got == 0) return {};
    total += static_cast<std::uint64_t>(got);
    if (total > kMaxUnpackedBytes) return Fail(kTooLarge);
    if (auto written = out.Write(std::string_view(buf.data(), static_cast<size_t>(got))); !written)
      return written;
  }
}

Result<> unpackFile(zip_t* za, zip_uint64_t index, const fs::path& target, unsigned mode,
                    std::uint64_t& total) {
  if (auto made = platform::MakeDirsNoFollow(target.parent_path()); !made) return made;
  zip_file_t* entry = zip_fopen_index(za, index, 0);
  if (entry == nullptr) return Fail(zip_strerror(za));
  auto out = platform::NewFile::Create(target, mode);
  if (!out) {
    zip_fclose(entry);
    return Fail(out.error());
  }
  Result<> copied = copyEntry(entry, *out, total);
  zip_fclose(entry);
  Result<> closed = out->Close();
  if (!copied) return copied;
  return closed;
}

bool isSeparator(char c) { return platform::PathSeparators().find(c) != std::string_view::npos; }

}  // namespace

Result<Prepared> prepareSource(const std::string& zipPath, const std::string& gitURL, const Log& log,
                               const StopRequest* stop) {
  auto made = platform::MakeTempDir("kestrova-src-");
  if (!made) return Fail(made.error());
  const fs::path work = *made;
  // A work folder that stays holds the user's source: the user is told
  // where, and why it stayed.
  Action clean = [work, log] {
    if (auto removed = platform::RemoveTree(work); !removed) {
      std::string why = removed.error().Text();
      if (why.ends_with('.')) why.pop_back();
      log("The work folder was not removed: " + why + ".");
    }
  };

  if (!zipPath.empty()) {
    log("Reading the zip on this computer. It is not uploaded.");
    const fs::path zip = platform::PathFromText(zipPath);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(zip, ec);
    if (ec) {
      clean();
      return Fail(platform::FileError("read", zip, ec));
    }
    if (size > kMaxZipBytes) {
      clean();
      return Fail(std::string(kZipTooLarge));
    }
    if (auto unpacked = unzip(zip, work, stop); !unpacked) {
      clean();
      return Fail(unpacked.error());
    }
    return Prepared{projectDir(work), std::move(clean)};
  }

  if (!allowedGit(gitURL)) {
    clean();
    return Fail("use an https git address");
  }
  log(kCloneStep);
  const fs::path repo = work / "repo";
  // Nobody could answer git: its output is collected, not shown, and the
  // progress line would draw over a question. So a repository that wants a
  // name, a password or a host key fails at once with git's own words.
  // GIT_TERMINAL_PROMPT is git's switch for its name and password questions;
  // ssh, which asks on the terminal, finds none in the clone's session.
  // Credential helpers, askpass programs and agents still answer.
  const platform::RunOptions noPrompt{.noTerminal = true,
                                      .extraEnv = {{"GIT_TERMINAL_PROMPT", "0"}}};
  platform::Ran ran = runTimeout("git", {"clone", "--depth", "1", gitURL, platform::PathText(repo)},
                                 kCloneLimit, stop, noPrompt);
  if (!ran.status) {
    clean();
    // git's own words tell the user what went wrong; ours (an exit status)
    // would not, so only the kind of the failure is kept.
    return Fail(Error("git clone failed: " + std::string(TrimSpace(ran.output)),
                      ran.status.error().Kind()));
  }
  return Prepared{repo, std::move(clean)};
}

bool allowedGit(std::string_view raw) {
  std::string s(TrimSpace(raw));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s.starts_with("https://") || s.starts_with("git@");
}

Result<> unzip(const fs::path& src, const fs::path& dest, const StopRequest* stop) {
  Archive archive;
  if (auto opened = openArchive(src, archive); !opened) return opened;
  zip_t* za = archive.za;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (auto sized = checkSizes(za, count); !sized) return sized;

  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (stop != nullptr && stop->Requested()) return Fail("stopped");
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, 0);  // UTF-8; CP437 names are converted
    if (raw == nullptr) return Fail(zip_strerror(za));
    const std::string_view name = raw;
    auto target = safeJoin(dest, name);
    if (!target) return Fail(target.error());
    if (isDirectoryEntry(za, index, name)) {
      if (auto made = platform::MakeDirsNoFollow(*target); !made) return made;
      continue;
    }
    const unsigned mode = kFileMode | recordedExecuteBits(za, index);
    if (auto written = unpackFile(za, index, *target, mode, total); !written) return written;
  }
  return {};
}

Result<fs::path> safeJoin(const fs::path& root, std::string_view name) {
  // Clean "/" + name: "." and empty elements go, ".." drops the element
  // before it and stops at the top, so the rest can only go downwards.
  std::vector<std::string_view> elements;
  for (size_t start = 0; start <= name.size();) {
    size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    std::string_view element = name.substr(start, end - start);
    // A device or a stream name is refused wherever it stands, also where a
    // later ".." would drop it: a zip that holds one is not a plain tree.
    if (platform::ReservedName(element)) return Fail(kOutside);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::u8string relative;
  for (std::string_view element : elements) {
    if (!relative.empty()) relative += static_cast<char8_t>(fs::path::preferred_separator);
    relative.append(element.begin(), element.end());
  }

  // Joined as text and parsed once: libstdc++ 12's path::operator+= can lose
  // an element when a separator was appended just before.
  fs::path::string_type joined = root.native();
  if (!relative.empty()) {
    if (joined.empty() || joined.back() != fs::path::preferred_separator)
      joined += fs::path::preferred_separator;
    try {
      joined += fs::path(relative).native();  // UTF-8 to the native encoding: Windows may refuse it
    } catch (const std::exception&) {
      return Fail("the zip contains a name that cannot be a file name here");
    }
  }
  fs::path target(std::move(joined));

  // Holds for every target made above unless root was not clean; then the
  // entry is refused rather than written somewhere unforeseen.
  auto prefix = root.native();
  prefix += fs::path::preferred_separator;
  if (target.native() == root.native() || target.native().starts_with(prefix)) return target;
  return Fail(kOutside);
}

}  // namespace kestrova::localrun
