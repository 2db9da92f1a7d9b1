// The POSIX system calls behind the disk measurement.
#include "internal/fingerprint/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::fingerprint::sys {
namespace {

int fd(Handle h) { return static_cast<int>(h); }

}  // namespace

Created createNew(const std::filesystem::path& path, Handle& file) {
  // O_EXCL makes the check and the creation one step, so a name already taken, even by a dangling
  // symbolic link, gives EEXIST. Mode 0600 lets only the owner open the file.
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
  file = f;
  return Created::Ok;
}

bool writeAll(Handle file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take only part of the data: if 4096 of 1048576 bytes go out, the next round
    // starts 4096 further on with 1044480 left.
    ssize_t n = ::write(fd(file), p, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t readSome(Handle file, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd(file), data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void flush(Handle file) { (void)::fsync(fd(file)); }

bool rewind(Handle file) { return ::lseek(fd(file), 0, SEEK_SET) == 0; }

void closeFile(Handle file) { (void)::close(fd(file)); }

void removeFile(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

}  // namespace kestrova::fingerprint::sys
