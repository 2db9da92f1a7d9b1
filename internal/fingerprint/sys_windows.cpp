// The Windows system calls behind the disk measurement.
#include "internal/fingerprint/sys.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>

namespace kestrova::fingerprint::sys {
namespace {

HANDLE fileOf(Handle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Created createNew(const std::filesystem::path& path, Handle& file) {
  // CREATE_NEW fails when the name is taken. Share mode 0 keeps the file from being opened again
  // or deleted while this handle is open, so closeFile has to come before removeFile.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_EXISTS ? Created::Exists : Created::Failed;
  file = reinterpret_cast<Handle>(f);
  return Created::Ok;
}

bool writeAll(Handle file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    // WriteFile counts in 32 bits, so larger data goes out in pieces: 5368709120 bytes become
    // 4294967295 and then 1073741825.
    DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    // A success that wrote nothing also ends the loop, which would otherwise never shrink size.
    if (!WriteFile(fileOf(file), p, chunk, &n, nullptr) || n == 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

int64_t readSome(Handle file, void* data, size_t size) {
  DWORD n = 0;
  // A larger request is cut rather than looped over, as the caller must accept short reads anyway.
  DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!ReadFile(fileOf(file), data, chunk, &n, nullptr)) return -1;
  return n;  // 0 at the end of the file
}

void flush(Handle file) { (void)FlushFileBuffers(fileOf(file)); }

bool rewind(Handle file) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(fileOf(file), zero, nullptr, FILE_BEGIN) != 0;
}

void closeFile(Handle file) { (void)CloseHandle(fileOf(file)); }

void removeFile(const std::filesystem::path& path) { (void)DeleteFileW(path.c_str()); }

}  // namespace kestrova::fingerprint::sys
