// The Windows side of the sockets that platform.h declares, on Winsock.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "internal/platform/platform.h"

namespace kestrova::platform {

Ready WaitSocket(Socket sock, bool write, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  const int r = WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(limit.count(), 0, INT32_MAX)));
  return r > 0 ? Ready::Yes : r == 0 ? Ready::No : Ready::Failed;
}

std::int64_t ReadSocket(Socket sock, char* data, size_t n) {
  const int got = recv(static_cast<SOCKET>(sock), data, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

// Windows sends no signal for a peer that has gone; send fails instead.
std::int64_t WriteSocket(Socket sock, const char* data, size_t n) {
  const int put = send(static_cast<SOCKET>(sock), data, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
  return put == SOCKET_ERROR ? -1 : put;
}

void CloseSocket(Socket sock) {
  shutdown(static_cast<SOCKET>(sock), SD_BOTH);
  closesocket(static_cast<SOCKET>(sock));
}

}  // namespace kestrova::platform
