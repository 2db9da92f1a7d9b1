// Files on Windows: made with CREATE_NEW so nothing that stands in the way
// is opened, and replaced whole by a rename.
#include "internal/platform/win32.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "internal/platform/common.h"
#include "internal/platform/files.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

std::string PathText(const fs::path& path) { return narrow(path.native()); }

// The folder as the system names it, whether it exists or not: the library's
// temp_directory_path gives "." for one that does not, which would measure
// the disk and make the work folder wherever the program was started.
// GetTempPath2W (the per-user folder of a service's account) is newer than
// some systems and than mingw's headers, so it is looked up as the program
// runs. Empty only when the system names none at all.
fs::path TempDir() {
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto getTempPath2 = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel == nullptr ? nullptr : GetProcAddress(kernel, "GetTempPath2W");
    return reinterpret_cast<GetTempPath2>(reinterpret_cast<void (*)()>(found));
  }();
  // Either call gives at most MAX_PATH + 1 characters, its end included.
  std::wstring dir(MAX_PATH + 1, L'\0');
  const DWORD size = static_cast<DWORD>(dir.size());
  const DWORD n =
      getTempPath2 != nullptr ? getTempPath2(size, dir.data()) : GetTempPathW(size, dir.data());
  if (n == 0 || n >= size) return {};
  dir.resize(n);
  // "C:\Temp\" names the folder as "C:\Temp" does; a root keeps its separator.
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return fs::path(dir);
}

fs::path PathFromText(std::string_view text) { return fs::path(widen(text)); }

std::string_view PathSeparators() { return "/\\"; }

// GetFullPathNameW reads the name exactly as the file calls would without
// the prefix, and takes paths of any length.
std::wstring ExtendedPath(const fs::path& path) {
  const std::wstring& raw = path.native();
  auto prefixed = [](std::wstring_view p) {
    return p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\");
  };
  if (raw.empty() || prefixed(raw)) return raw;
  std::wstring full(std::max<size_t>(raw.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(raw.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return raw;  // the call that gets it says why
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // the size it needs, its end included
  }
  if (prefixed(full)) return full;  // a device: C:\dir\nul reads as \\.\nul
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The system drops trailing dots and spaces from a name, and reads a device
// name before any extension, so "NUL", "nul.txt" and "Nul. " all open the
// null device; a ":" selects a stream of the file named before it.
bool ReservedName(std::string_view element) {
  if (element.find(':') != std::string_view::npos) return true;
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  // The port's number: a digit 1 to 9, or a superscript one, two or three
  // (U+00B9, U+00B2, U+00B3 in UTF-8), which the system reads as digits.
  const std::string_view number = std::string_view(upper).substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

Result<> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned) {
  fs::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64());
  HANDLE h = CreateFileW(ExtendedPath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  DWORD written = 0;
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && FlushFileBuffers(h);
  std::string err = ok ? "" : lastError("write", path);
  CloseHandle(h);
  if (ok && !MoveFileExW(ExtendedPath(tmp).c_str(), ExtendedPath(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    err = lastError("write", path);
  }
  if (!ok) {
    DeleteFileW(ExtendedPath(tmp).c_str());
    return Fail(err);
  }
  return {};
}

Result<> MakeDirsNoFollow(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir;; p = p.parent_path()) {
    // Of a link itself, never of its target.
    const DWORD attrs = GetFileAttributesW(ExtendedPath(p).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) break;
      return Fail(FileError("mkdir", p, std::make_error_code(std::errc::file_exists)));
    }
    if (const DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      return Fail(lastError("mkdir", p));
    missing.push_back(p);
    if (!p.has_relative_path()) break;  // the root itself is missing: let mkdir say why
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!CreateDirectoryW(ExtendedPath(*it).c_str(), nullptr)) return Fail(lastError("mkdir", *it));
  return {};
}

fs::file_type EntryType(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
  return fs::file_type::regular;
}

fs::file_status LinkStatus(const fs::path& path, std::error_code& ec) {
  const DWORD attrs = GetFileAttributesW(ExtendedPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    ec = std::error_code(static_cast<int>(err), std::system_category());
    const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return fs::file_status(missing ? fs::file_type::not_found : fs::file_type::none);
  }
  ec.clear();
  return fs::file_status(EntryType(attrs));
}

namespace {

// A name in the extended form as the user knows it, without the \\?\ that
// the file calls are given: for messages, and for names compared with plain
// ones.
fs::path plainPath(const std::wstring& extended) {
  if (extended.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + extended.substr(8));
  if (extended.starts_with(L"\\\\?\\")) return fs::path(extended.substr(4));
  return fs::path(extended);
}

}  // namespace

Result<fs::path> ResolvedPath(const fs::path& path) {
  // No access asked for and every sharing allowed, so anything that can be
  // looked at resolves; backup semantics opens folders. The open follows
  // every link, which is the point.
  OwnedHandle h(CreateFileW(ExtendedPath(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(lastError("resolve", path));
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.h, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Fail(lastError("resolve", path));
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);  // the size it needs, its end included
  }
  // The final name comes in the extended form; the rest of the program
  // compares it with names in the plain one.
  return plainPath(name);
}

namespace {

// Removes one entry that is not a folder to go into: a file, or a link of
// either kind, which goes without its target (RemoveDirectoryW removes a
// folder's link itself). A read-only one resists deletion until the
// attribute is off. The error says why it stayed.
std::optional<std::string> removeEntry(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const BOOL removed =
      (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (removed || GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
  return lastError("remove", plainPath(path));
}

}  // namespace

// Depth first with a list rather than by recursion: a tree as deep as a
// long path allows would overflow the stack. A folder comes back to the
// list's end until its last child is gone; one that cannot be removed is
// noted, so that its parent is tried once and the walk ends. A folder's
// read-only attribute is cleared before its entries go: on Windows it
// keeps the folder itself, and under wine, where it stands for a folder
// without write permission, its entries too.
Result<> RemoveTree(const fs::path& path) {
  const std::wstring root = ExtendedPath(path);
  const DWORD rootAttrs = GetFileAttributesW(root.c_str());
  if (rootAttrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return Fail(lastError("remove", path));
  }
  if (EntryType(rootAttrs) != fs::file_type::directory) {
    if (auto failed = removeEntry(root, rootAttrs)) return Fail(*failed);
    return {};
  }
  std::optional<std::string> firstError;
  auto note = [&](std::optional<std::string> failed) {
    if (failed && !firstError) firstError = std::move(failed);
  };
  std::vector<std::wstring> pending{root};
  std::unordered_set<std::wstring> stuck;
  if (rootAttrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(root.c_str(), rootAttrs & ~FILE_ATTRIBUTE_READONLY);
  while (!pending.empty()) {
    const std::wstring dir = pending.back();
    bool descended = false;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
      note(lastError("list", plainPath(dir)));
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring child = dir + L"\\" + found.cFileName;
        const DWORD attrs = found.dwFileAttributes;
        if (EntryType(attrs) == fs::file_type::directory) {
          if (!stuck.contains(child)) {
            if (attrs & FILE_ATTRIBUTE_READONLY)
              SetFileAttributesW(child.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
            pending.push_back(std::move(child));
            descended = true;
          }
        } else {
          note(removeEntry(child, attrs));
        }
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    if (descended) continue;
    if (!RemoveDirectoryW(dir.c_str())) {
      SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!RemoveDirectoryW(dir.c_str())) {
        note(lastError("remove", plainPath(dir)));
        stuck.insert(dir);
      }
    }
    pending.pop_back();
  }
  if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  return Fail(firstError.value_or("remove " + PathText(path) + ": it is still there"));
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  const fs::path base = TempDir();
  if (base.empty())
    return Fail(std::string("make a directory in the temporary folder: the system names none"));
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[17];
    swprintf(suffix, 17, L"%08x%08x", random(), random());
    fs::path dir = base / (widen(std::string(prefix)) + suffix);
    if (CreateDirectoryW(ExtendedPath(dir).c_str(), nullptr)) {
      std::error_code ec;
      fs::path full = fs::absolute(dir, ec);
      if (ec) {
        RemoveDirectoryW(ExtendedPath(dir).c_str());
        return Fail("make a directory in " + PathText(base) + ": " + ec.message());
      }
      return full.lexically_normal();
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Fail(lastError("make a directory in", base));
  }
  return Fail("make a directory in " + PathText(base) + ": no free name");
}

Result<NewFile> NewFile::CreateTemp(std::string_view prefix, std::string_view suffix) {
  const fs::path base = TempDir();
  if (base.empty())
    return Fail(std::string("make a file in the temporary folder: the system names none"));
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t part[17];
    swprintf(part, 17, L"%08x%08x", random(), random());
    fs::path path = base / (widen(prefix) + part + widen(suffix));
    // CREATE_NEW never opens what stands there; the file inherits the
    // temporary directory's permissions, which are the user's own.
    HANDLE h = CreateFileW(ExtendedPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return NewFile(path, reinterpret_cast<std::intptr_t>(h));
    if (GetLastError() != ERROR_FILE_EXISTS) return Fail(lastError("make a file in", base));
  }
  return Fail("make a file in " + PathText(base) + ": no free name");
}

// Windows keeps no mode bits: whether a file runs goes by its name.
Result<NewFile> NewFile::Create(const fs::path& path, unsigned /*mode*/) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the path counts as existing
  // instead of being followed.
  auto create = [&] {
    return CreateFileW(ExtendedPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE h = create();
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    // Of the link itself, if it is one.
    DWORD attrs = GetFileAttributesW(ExtendedPath(path).c_str());
    bool dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    bool link = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
    if (dir && !link) return Fail("open " + PathText(path) + ": is a directory");
    // A directory link goes with RemoveDirectoryW, which removes the link only.
    const std::wstring name = ExtendedPath(path);
    BOOL removed = dir ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) return Fail(lastError("open", path));
    h = create();
  }
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  return NewFile(path, reinterpret_cast<std::intptr_t>(h));
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<> NewFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail("write " + PathText(path_) + ": the file is closed");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return Fail(lastError("write", path_));
    data.remove_prefix(written);
  }
  return {};
}

Result<> NewFile::Close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return Fail(lastError("close", path_));
  return {};
}

namespace {

// A copy to `to` is made under a hidden name beside it: "." and to's name,
// ".tmp-", then a random part. The name does not end in ".exe", so a copy
// cut short is no program that the search path finds.
std::wstring copyPrefix(const fs::path& to) { return L"." + to.filename().wstring() + L".tmp-"; }

// Removes what copies to `to` that were cut short left beside it: ours, and
// the visible to's-name".tmp-" files of copies made before they were
// hidden. Failures are ignored; a leftover that stays does no harm there.
void removeCopyLeftovers(const fs::path& to) {
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(L".");
  for (const std::wstring& prefix : {copyPrefix(to), to.filename().wstring() + L".tmp-"}) {
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(ExtendedPath(dir / (prefix + L"*")).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring name = ExtendedPath(dir / found.cFileName);
      SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only one resists deletion
      DeleteFileW(name.c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
}

}  // namespace

// Windows files have no permission bits; `mode` is for the other systems.
// A running program's file cannot be replaced here: the rename fails and
// the old file stays as it was.
Result<> CopyFileAtomic(const fs::path& from, const fs::path& to, unsigned) {
  OwnedHandle in(CreateFileW(ExtendedPath(from).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid()) return Fail(lastError("open", from));
  removeCopyLeftovers(to);
  const fs::path tmp = to.parent_path() / (copyPrefix(to) + std::to_wstring(GetCurrentProcessId()) +
                                           L"-" + std::to_wstring(GetTickCount64()));
  OwnedHandle out(CreateFileW(ExtendedPath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!out.valid()) return Fail(lastError("open", to));
  std::string err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      err = lastError("read", from);
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.h, buf.data(), got, &written, nullptr) || written != got) {
      err = lastError("write", to);
      break;
    }
  }
  if (err.empty() && !FlushFileBuffers(out.h)) err = lastError("write", to);
  out.reset();
  // The attribute would stay with the file through the rename.
  const std::wstring tmpName = ExtendedPath(tmp);
  if (err.empty() && !SetFileAttributesW(tmpName.c_str(), FILE_ATTRIBUTE_NORMAL))
    err = lastError("write", to);
  if (err.empty() && !MoveFileExW(tmpName.c_str(), ExtendedPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    err = lastError("write", to);
  if (!err.empty()) {
    DeleteFileW(tmpName.c_str());
    return Fail(err);
  }
  return {};
}

Result<FileIdentity> IdentityOf(const fs::path& path) {
  // No access asked for, and every sharing allowed: a running program or an
  // open file can be looked at too. Backup semantics opens directories.
  OwnedHandle h(CreateFileW(ExtendedPath(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(lastError("stat", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) return Fail(lastError("stat", path));
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<fs::path> ExecutablePath() {
  // The name is cut off, without an error, when the buffer is too small.
  for (DWORD size = MAX_PATH; size <= 64 * 1024; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return Fail(lastError("find the file of", fs::path(L"this program")));
    if (n < size) {
      buf.resize(n);
      return fs::path(buf);
    }
  }
  return Fail("find the file of this program: the name is too long");
}


std::optional<FileHandle> openRegularFile(const fs::path& path) {
  // A path may name a pipe (\\.\pipe\...) or a device, whose reads wait
  // on whoever serves it; only a file on a disk is read. Directories open
  // only with backup semantics, so one fails here already.
  HANDLE h = CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                         FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    return std::nullopt;
  }
  return reinterpret_cast<FileHandle>(h);
}

Result<std::FILE*> OpenForReading(const fs::path& path) {
  // "N": the stream's handle is not inherited by the commands we start.
  std::FILE* file = _wfopen(ExtendedPath(path).c_str(), L"rbN");
  if (file == nullptr) return Fail(osError("open", path, errno));
  return file;
}

namespace {

HANDLE fileOf(FileHandle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Created CreateNew(const fs::path& path, FileHandle& file) {
  HANDLE f = CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_EXISTS ? Created::Exists : Created::Failed;
  file = reinterpret_cast<FileHandle>(f);
  return Created::Ok;
}

bool WriteAll(FileHandle file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (!WriteFile(fileOf(file), p, chunk, &n, nullptr) || n == 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

int64_t ReadSome(FileHandle file, void* data, size_t size) {
  DWORD n = 0;
  DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!ReadFile(fileOf(file), data, chunk, &n, nullptr)) return -1;
  return n;  // 0 at the end of the file
}

void Flush(FileHandle file) { (void)FlushFileBuffers(fileOf(file)); }

bool Rewind(FileHandle file) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(fileOf(file), zero, nullptr, FILE_BEGIN) != 0;
}

void CloseFile(FileHandle file) { (void)CloseHandle(fileOf(file)); }

void RemoveFile(const fs::path& path) { (void)DeleteFileW(ExtendedPath(path).c_str()); }

}  // namespace kestrova::platform
