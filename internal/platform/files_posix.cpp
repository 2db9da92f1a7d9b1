// Files on POSIX: made and replaced through descriptors, so a link in the
// way is replaced rather than written through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/platform/common.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

std::string PathText(const fs::path& path) { return path.native(); }

// $TMPDIR as it stands: a directory that cannot be used must make the
// caller's file fail, not send it quietly to /tmp.
fs::path TempDir() {
  if (std::string dir = Getenv("TMPDIR"); !dir.empty()) return dir;
  return "/tmp";
}

fs::path PathFromText(std::string_view text) { return fs::path(std::string(text)); }

std::string_view PathSeparators() { return "/"; }

bool ReservedName(std::string_view) { return false; }

Result<> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  // mkstemp creates with O_EXCL, so nothing already there, a link included,
  // is opened; the rename then replaces the entry at `path` itself.
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(osError("open", path, errno));
  const fs::path tmp = tmpl;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
            WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(osError("write", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Fail(osError("write", path, err));
  }
  return {};
}

Result<> MakeDirsNoFollow(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir;; p = p.parent_path()) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) break;
    if (fs::exists(st)) return Fail(FileError("mkdir", p, std::make_error_code(std::errc::file_exists)));
    if (ec && ec != std::errc::no_such_file_or_directory) return Fail(FileError("mkdir", p, ec));
    missing.push_back(p);
    if (!p.has_relative_path()) break;  // the root itself is missing: let mkdir say why
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    fs::create_directory(*it, ec);
    if (!ec) fs::permissions(*it, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return Fail(FileError("mkdir", *it, ec));
  }
  return {};
}

// remove_all removes a link, never what it points to.
Result<> RemoveTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(FileError("remove", path, ec));
  return {};
}

fs::file_status LinkStatus(const fs::path& path, std::error_code& ec) {
  return fs::symlink_status(path, ec);
}

Result<fs::path> ResolvedPath(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return Fail(FileError("resolve", path, ec));
  return resolved;
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  const fs::path base = TempDir();
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(osError("make a directory in", base, errno));
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(tmpl), ec);  // $TMPDIR may be relative
  if (ec) {
    ::rmdir(tmpl.c_str());
    return Fail(osError("make a directory in", base, ec.value()));
  }
  return dir.lexically_normal();
}

Result<NewFile> NewFile::CreateTemp(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  const fs::path base = fs::absolute(TempDir(), ec);  // $TMPDIR may be relative
  if (ec) return Fail(osError("make a file in", TempDir(), ec.value()));
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkostemps opens exclusively with mode 0600.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(osError("make a file in", base, errno));
  return NewFile(fs::path(tmpl), fd);
}

Result<NewFile> NewFile::Create(const fs::path& path, unsigned mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  if (fd < 0 && errno == EEXIST) {
    // Replace what is there: unlinking a link removes the link, not its
    // target, and the exclusive create cannot follow one made meanwhile.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Fail(osError("open", path, EISDIR));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(osError("open", path, errno));
    fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  }
  if (fd < 0) return Fail(osError("open", path, errno));
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {  // the umask narrowed the mode given to open
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(osError("open", path, err));
  }
  return NewFile(path, fd);
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<> NewFile::Write(std::string_view data) {
  if (handle_ < 0) return Fail(osError("write", path_, EBADF));
  if (!WriteAll(handle_, data.data(), data.size())) return Fail(osError("write", path_, errno));
  return {};
}

Result<> NewFile::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return Fail(osError("close", path_, errno));
  return {};
}

namespace {

// A copy to `to` is made under a hidden name beside it: "." and to's name,
// ".tmp-" and six random characters.
std::string copyPrefix(const fs::path& to) { return "." + to.filename().string() + ".tmp-"; }

// Removes what copies to `to` that were cut short left beside it: ours, and
// the visible to's-name".tmp-" files that copies made before they were
// hidden. Failures are ignored; a leftover that stays does no harm there.
void removeCopyLeftovers(const fs::path& to) {
  const std::string name = to.filename().string();
  const std::string prefixes[] = {copyPrefix(to), name + ".tmp-"};
  constexpr size_t kRandom = 6;  // the XXXXXX of mkostemp
  std::error_code ec;
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    for (const std::string& prefix : prefixes)
      if (entry.size() == prefix.size() + kRandom && entry.starts_with(prefix))
        ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<> CopyFileAtomic(const fs::path& from, const fs::path& to, unsigned mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(osError("open", from, errno));
  removeCopyLeftovers(to);
  // As in WriteFileAtomic: the exclusive create opens nothing already
  // there, and the rename replaces the entry at `to`, never the file that a
  // running program was started from. Until the rename the copy is hidden
  // and has mkostemp's mode 0600, so a copy cut short is no program that a
  // search path could find and run.
  std::string tmpl = (to.parent_path() / (copyPrefix(to) + "XXXXXX")).string();
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(osError("open", to, err));
  }
  const fs::path tmp = tmpl;
  std::optional<Error> failed;
  std::string buf(64 * 1024, '\0');
  while (!failed) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = osError("read", from, errno);
    if (n <= 0) break;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n)))
      failed = osError("write", to, errno);
  }
  // Flushed before the rename, so a crash cannot leave an empty file under
  // the program's name. The mode comes right after the rename, through the
  // descriptor that still holds the file: set before it, a copy killed in
  // between would leave a hidden program beside the installed one.
  if (!failed && ::fsync(out) != 0) failed = osError("write", to, errno);
  ::close(in);
  bool renamed = false;
  if (!failed) {
    renamed = ::rename(tmp.c_str(), to.c_str()) == 0;
    if (!renamed) failed = osError("write", to, errno);
  }
  if (renamed && ::fchmod(out, static_cast<mode_t>(mode)) != 0) failed = osError("chmod", to, errno);
  if (::close(out) != 0 && !failed) failed = osError("write", to, errno);
  if (failed) {
    if (!renamed) ::unlink(tmp.c_str());
    return Fail(*failed);
  }
  return {};
}

Result<FileIdentity> IdentityOf(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(osError("stat", path, errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<fs::path> ExecutablePath() {
  constexpr const char* kSelf = "/proc/self/exe";
  for (size_t size = 256; size <= 64 * 1024; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return Fail(osError("readlink", kSelf, errno));
    if (static_cast<size_t>(n) < size) {  // not cut off
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
  }
  return Fail(osError("readlink", kSelf, ENAMETOOLONG));
}

std::optional<FileHandle> openRegularFile(const fs::path& path) {
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting
  // for a writer; a regular file reads the same with it. Links are
  // followed: a settings file may be a link into a folder of dotfiles.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileHandle{fd};
}

Result<std::FILE*> OpenForReading(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");  // "e": close-on-exec
  if (file == nullptr) return Fail(osError("open", path, errno));
  return file;
}

namespace {

int descriptor(FileHandle h) { return static_cast<int>(h); }

}  // namespace

Created CreateNew(const fs::path& path, FileHandle& file) {
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
  file = f;
  return Created::Ok;
}

bool WriteAll(FileHandle file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(descriptor(file), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t ReadSome(FileHandle file, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(descriptor(file), data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void Flush(FileHandle file) { (void)::fsync(descriptor(file)); }

bool Rewind(FileHandle file) { return ::lseek(descriptor(file), 0, SEEK_SET) == 0; }

void CloseFile(FileHandle file) { (void)::close(descriptor(file)); }

void RemoveFile(const fs::path& path) { (void)::unlink(path.c_str()); }

}  // namespace kestrova::platform
