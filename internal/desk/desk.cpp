#include "internal/desk/desk.h"

#include <iostream>

#include "internal/base/stop.h"
#include "internal/desk/server.h"
#include "internal/platform/platform.h"

namespace kestrova::desk {
namespace {

// Asks the user's default browser to open `address`, without waiting for it.
Result<> openBrowser(const std::string& address) {
#ifdef _WIN32
  return platform::StartDetached("rundll32", {"url.dll,FileProtocolHandler", address});
#else
  return platform::StartDetached("xdg-open", {address});
#endif
}

// Serves until the process's stop is requested; the status to end with.
int serve(Server& server, const StopRequest& stop) {
  if (auto started = server.Start(); !started) {
    std::cout << started.error().Text() << std::endl;
    return 1;
  }
  const std::string address = server.Address();
  (void)openBrowser(address);  // the printed address serves as well
  std::cout << "Kestrova is open at " << address << "\n"
            << "Leave this running. Closing it quits the app." << std::endl;
  stop.Wait();
  return stop.Status();
}

}  // namespace

int Start() {
  StopRequest& stop = ProcessStop();
  platform::StopOnSignals(stop);
  Server server(Options{.defaultAPI = KESTROVA_DEFAULT_API});
  const int status = serve(server, stop);
  // The one way out: a test still running is stopped and its container,
  // work directory and upload copy removed before the process ends.
  server.Stop();
  return status;
}

}  // namespace kestrova::desk
