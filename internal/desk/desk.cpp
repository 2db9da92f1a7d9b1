#include "internal/desk/desk.h"

#include <chrono>
#include <iostream>
#include <thread>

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

}  // namespace

int Start() {
  // Never destroyed: the window serves until the process is stopped.
  static Server server(Options{.defaultAPI = KESTROVA_DEFAULT_API});
  if (auto started = server.Start(); !started) {
    std::cout << started.error().Text() << std::endl;
    return 1;
  }
  const std::string address = server.Address();
  (void)openBrowser(address);  // the printed address serves as well
  std::cout << "Kestrova is open at " << address << "\n"
            << "Leave this running. Closing it quits the app." << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace kestrova::desk
