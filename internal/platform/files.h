// Files and directories: made fresh, replaced whole, copied, compared,
// and the few raw calls that measure a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/base/result.h"

namespace kestrova::platform {

// `path` as UTF-8 text, for messages. Never fails: on Windows what does not
// convert (an unpaired surrogate) becomes U+FFFD, where path::string() would
// throw.
std::string PathText(const std::filesystem::path& path);

// The system's directory for temporary files, as the system names it, also
// when it does not exist or cannot be written: what is made there then
// fails and says why, rather than going quietly somewhere else. $TMPDIR or
// /tmp on POSIX; on Windows the answer of GetTempPath2W, or of GetTempPathW
// where that is missing (%TMP%, %TEMP%, the profile, the system folder).
std::filesystem::path TempDir();

// The path that the UTF-8 `text` names, the inverse of PathText. On Windows
// a path made from a narrow string reads it in the ANSI code page, which
// garbles every name that is not ASCII.
std::filesystem::path PathFromText(std::string_view text);

// The characters that separate the elements of a path on this system: "/",
// and on Windows the backslash too.
std::string_view PathSeparators();

// Whether one element of a path (the text between separators) names
// something other than a file or folder of that name when this system opens
// it: on Windows a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9,
// and COM or LPT with a superscript 1, 2 or 3, in any case, also with an
// extension or with trailing dots or spaces, as in "nul.txt" or "aux. ") or
// an alternate data stream (a ":" in the element).
// Always false on other systems, where these are ordinary names.
bool ReservedName(std::string_view element);

// The whole of a small file that this program keeps (settings, the token,
// an identity file): nullopt when it is missing, cannot be read, is a
// folder, or holds more than `limit` bytes. A file of ours that large was
// not written by us, and reading it whole would take the memory it asks.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, size_t limit);
// Enough for any settings file or token this program writes.
inline constexpr size_t kSmallFileLimit = size_t{1} << 20;

// The error of a file operation, "<op> <path>: <the system's reason>", of
// the kind NotFound when the path, or a folder on its way, does not exist.
Error FileError(std::string_view op, const std::filesystem::path& path, std::error_code ec);

// What MakeDirs does when it cannot give a directory it made its mode.
enum class DirMode {
  Required,       // fails with "chmod <path>: ..."
  WherePossible,  // goes on: the file system may have no permissions at all
};

// Makes `dir` and every missing parent; an existing directory is fine. The
// directories it makes get the permissions 0755 whatever the umask; existing
// ones keep theirs. Links on the way are followed. A folder that cannot even
// be examined (a link loop, a name too long) ends the search for missing
// parents; making the directories then fails and says why ("mkdir <dir>:
// ...").
[[nodiscard]] Result<> MakeDirs(const std::filesystem::path& dir,
                                DirMode mode = DirMode::Required);

// Makes `dir` and its missing parents like MakeDirs, but never through a
// link: something in the way that is not a directory, a link to one
// included, is an error ("mkdir <path>: File exists"). For a tree that must
// stay inside the folder it is made in, such as an unpacked zip. Paths of
// any length, on Windows too.
[[nodiscard]] Result<> MakeDirsNoFollow(const std::filesystem::path& dir);

// Removes `path` and everything under it, of any length and depth. A link
// goes, never what it points to or anything in it: on Windows that is every
// reparse point (a symbolic link, a junction), whatever the library says.
// Read-only files and folders go too (a clone's packs are read-only).
// What can be removed is; the error, "remove <path>: <reason>", names what
// stayed. Nothing at `path` is no error.
[[nodiscard]] Result<> RemoveTree(const std::filesystem::path& path);

// The status of `path` itself, never of what a link there leads to: a
// symbolic link, and on Windows every reparse point (a junction too), is
// file_type::symlink. For walks that must not pass through a link:
// libstdc++ on Windows answers symlink_status as status.
std::filesystem::file_status LinkStatus(const std::filesystem::path& path, std::error_code& ec);

// `path` absolute, with every link on its way and at its end resolved, as
// the system opens it: fs::canonical on POSIX; on Windows the file's final
// name, which fs::canonical does not give there since it sees no links.
[[nodiscard]] Result<std::filesystem::path> ResolvedPath(const std::filesystem::path& path);

// Writes `data` to `path` through a new temporary file in the same directory
// and a rename, so a reader sees the old content or the new, never a part.
// Whatever stood at `path` is replaced, never written through: a symbolic
// link there is replaced by the file, its target stays untouched. The file
// gets exactly `mode`, whatever the umask, where permissions exist.
[[nodiscard]] Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                       unsigned mode = 0600);

// Copies the file `from` to `to` the way WriteFileAtomic writes: through a
// new temporary file beside `to` and a rename. So `to` is the old file or
// the whole copy, never a part, even when the copy is cut short, and a
// process running the old file keeps running it. The temporary file is
// hidden (its name begins with ".", and it has the hidden attribute on
// Windows) and has no execute permission until the rename; then the copy
// gets exactly `mode`, whatever the umask, where permissions exist. What
// earlier copies to `to` that were killed left beside it is removed first.
// The data is streamed, never held whole.
[[nodiscard]] Result<> CopyFileAtomic(const std::filesystem::path& from,
                                      const std::filesystem::path& to, unsigned mode);

// Which file on disk a path leads to, whatever its text says: the device
// and inode on POSIX, the volume and file index on Windows. Equal for two
// paths that name one file (links, hard links), and a key to remember a
// file by.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of what `path` leads to, links followed; an error when it
// cannot be looked at.
[[nodiscard]] Result<FileIdentity> IdentityOf(const std::filesystem::path& path);

// Whether `a` and `b` name one file on disk (IdentityOf each). An error when
// either cannot be looked at (the first one's error when both cannot).
[[nodiscard]] Result<bool> SameFile(const std::filesystem::path& a,
                                    const std::filesystem::path& b);

// The path of this process's executable as the system reports it: on Linux
// the target of /proc/self/exe, so already free of links; on Windows the
// module's file name, which may still pass through links.
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();

// Makes a new directory named `prefix` followed by a random part in TempDir(),
// readable by its owner only where permissions exist, and returns its path,
// absolute and lexically clean (so it can serve as a root that entry paths
// are compared against).
[[nodiscard]] Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

// A file made fresh for writing. Whatever stood at the path before (a file,
// a link) is replaced rather than written through, so a link can never send
// the data elsewhere; a directory there is an error. The file gets exactly
// `mode` (0644 unless told) whatever the umask, where permissions exist.
class NewFile {
 public:
  [[nodiscard]] static Result<NewFile> Create(const std::filesystem::path& path,
                                              unsigned mode = 0644);
  // A file with a new name in TempDir(): `prefix`, a random part, `suffix`.
  // It is made exclusively, never over something that stands there, and is
  // readable by its owner only where permissions exist.
  [[nodiscard]] static Result<NewFile> CreateTemp(std::string_view prefix, std::string_view suffix);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();  // closes the file if Close was not called; errors are lost

  const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] Result<> Write(std::string_view data);
  // Closes the file; the error of closing, which may be a late write error.
  [[nodiscard]] Result<> Close();

 private:
  NewFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows; -1 when closed
};

// Opens the file `path` for reading in binary mode, not inherited by the
// commands we start, for a library that reads through stdio (libzip takes
// such a stream and closes it with its source). The caller owns the stream:
// it closes it with fclose, or hands it to whoever does. On Windows the name
// reaches the system as UTF-16, whatever the code page.
[[nodiscard]] Result<std::FILE*> OpenForReading(const std::filesystem::path& path);

// A file read and written by hand, for measuring the disk: a descriptor on
// POSIX, a HANDLE on Windows, as a plain integer so no system header leaks
// out; kNoFile (all bits set, INVALID_HANDLE_VALUE too) marks none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class Created { Ok, Exists, Failed };

// Creates `path` for reading and writing; never opens a file that exists
// already (Exists then). `file` is set only with Ok.
Created CreateNew(const std::filesystem::path& path, FileHandle& file);
// Writes all of `data`; false when a write fails.
bool WriteAll(FileHandle file, const void* data, size_t size);
// Reads at most `size` bytes: the count read, 0 at the end, -1 on failure.
int64_t ReadSome(FileHandle file, void* data, size_t size);
void Flush(FileHandle file);
bool Rewind(FileHandle file);
void CloseFile(FileHandle file);
void RemoveFile(const std::filesystem::path& path);

}  // namespace kestrova::platform
