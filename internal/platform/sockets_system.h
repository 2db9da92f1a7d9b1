// What the system files of the sockets share with sockets_common.cpp, private
// to this folder: the system's socket headers, its poll call, and the
// workings behind an event set.
#pragma once

#if defined(_WIN32)
// win32.h's lean windows.h leaves out the old winsock.h, which would clash.
#include "internal/platform/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/platform/sockets.h"

namespace kestrova::platform {

// One kind of event set; EventSet forwards to it.
class EventSet::Impl {
 public:
  virtual ~Impl() = default;
  virtual bool Add(Socket sock, uint32_t events, uint64_t data) = 0;
  virtual bool Modify(Socket sock, uint32_t events, uint64_t data) = 0;
  virtual void Remove(Socket sock) = 0;
  virtual int Wait(std::vector<SocketEvent>& out, int timeoutMs) = 0;
};

// The system's own event set (epoll): whether there is one, and a new one,
// nullptr where there is none or it cannot be opened.
bool SystemSetAvailable();
std::unique_ptr<EventSet::Impl> OpenSystemSet();

// poll(2) or WSAPoll over `n` entries: how many have something to report,
// 0 on a timeout or an interruption, -1 on an error.
int PollSockets(pollfd* entries, size_t n, int timeoutMs);

}  // namespace kestrova::platform
