// The desktop window's start: its server on loopback, the browser opened on it,
// and the stop on a signal.
#include "internal/desk/desk.h"

#include <iostream>
#include <system_error>

#include "internal/base/build_settings.h"
#include "internal/base/stop.h"
#include "internal/base/undo.h"
#include "internal/desk/launch.h"
#include "internal/desk/server.h"
#include "internal/platform/browser.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace kestrova::desk {
namespace {

namespace fs = std::filesystem;

// Serves until the process's stop is requested; the status to end with.
int serve(Server& server, const StopRequest& stop) {
  if (auto started = server.Start(); !started) {
    std::cout << started.error().Text() << std::endl;
    return 1;
  }
  // Runs however serving ends.
  Undo undo;
  const std::string address = server.Address();
  // Without the launch file the browser is not opened: the printed address
  // serves as well.
  if (auto launch = writeLaunchFile(address)) {
    undo.Push([path = *launch] {
      std::error_code ec;
      fs::remove(path, ec);
    });
    (void)platform::OpenBrowser(platform::PathText(*launch));
  }
  std::cout << "Kestrova is open at " << address << "\n"
            << "Leave this running. Closing it quits the app." << std::endl;
  stop.Wait();
  return stop.Status();
}

}  // namespace

Result<fs::path> writeLaunchFile(const std::string& address) {
  auto file = platform::NewFile::CreateTemp("kestrova-open-", ".html");
  if (!file) return std::unexpected(file.error());
  // The address is made of digits, letters and ":/?=.", none of which needs
  // escaping in an attribute.
  const std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                           "<title>Kestrova</title>\n<meta http-equiv=\"refresh\" content=\"0; url=" +
                           address + "\">\n</head>\n<body>\n<p><a href=\"" + address +
                           "\">Open Kestrova</a></p>\n</body>\n</html>\n";
  const fs::path path = file->Path();
  Result<> wrote = file->Write(page);
  Result<> closed = file->Close();
  if (!wrote || !closed) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::unexpected(!wrote ? wrote.error() : closed.error());
  }
  return path;
}

int Start() {
  StopRequest& stop = ProcessStop();
  platform::StopOnSignals(stop);
  Server server(Options{.defaultAPI = kDefaultAPI});
  const int status = serve(server, stop);
  // The one way out: a test still running is stopped and its container,
  // work directory and upload copy removed before the process ends.
  server.Stop();
  return status;
}

}  // namespace kestrova::desk
