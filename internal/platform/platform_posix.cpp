// The POSIX side of the sockets that platform.h declares: waiting, reading
// and writing without a signal for a peer that has gone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/platform.h"

namespace kestrova::platform {

Ready WaitSocket(Socket sock, bool write, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(sock), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT32_MAX)));
  } while (r < 0 && errno == EINTR);
  return r > 0 ? Ready::Yes : r == 0 ? Ready::No : Ready::Failed;
}

std::int64_t ReadSocket(Socket sock, char* data, size_t n) {
  ssize_t got = 0;
  do got = ::recv(static_cast<int>(sock), data, n, 0);
  while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t WriteSocket(Socket sock, const char* data, size_t n) {
  ssize_t put = 0;
  do put = ::send(static_cast<int>(sock), data, n, MSG_NOSIGNAL);
  while (put < 0 && errno == EINTR);
  return put;
}

void CloseSocket(Socket sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
  ::close(static_cast<int>(sock));
}

}  // namespace kestrova::platform
