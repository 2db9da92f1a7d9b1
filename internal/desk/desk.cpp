// The desktop window's start: its server on loopback, the browser opened on it,
// and the stop on a signal.
#include "internal/desk/desk.h"

#include <charconv>
#include <iostream>
#include <optional>
#include <string_view>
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

// A launch file's name: the prefix, the id of the window's process, a dash,
// a random part, the suffix. A window that is killed leaves its file
// behind; the id tells the next window whose it was.
constexpr std::string_view kLaunchPrefix = "kestrova-open-";
constexpr std::string_view kLaunchSuffix = ".html";

// The window's process id in a launch file's name; nothing for any other
// name.
std::optional<int> launchOwner(std::string_view name) {
  if (!name.starts_with(kLaunchPrefix) || !name.ends_with(kLaunchSuffix)) return std::nullopt;
  name.remove_prefix(kLaunchPrefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  int pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
  return pid;
}

// Removes the launch files of windows that no longer run. One of a window
// that runs stays: its browser may not have read it yet.
void removeLeftLaunchFiles() {
  std::error_code ec;
  for (fs::directory_iterator it(platform::TempDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<int> owner = launchOwner(platform::PathText(it->path().filename()));
    if (!owner || *owner == platform::ProcessID() || platform::ProcessRunning(*owner)) continue;
    std::error_code gone;
    if (it->symlink_status(gone).type() == fs::file_type::regular) fs::remove(it->path(), gone);
  }
}

// Serves until the process's stop is requested; the status to end with.
int serve(Server& server, const StopRequest& stop) {
  if (auto started = server.Start(); !started) {
    std::cout << started.error().Text() << std::endl;
    return 1;
  }
  // Runs however serving ends.
  Undo undo;
  const std::string address = server.Address();
  removeLeftLaunchFiles();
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
  const std::string prefix = std::string(kLaunchPrefix) + std::to_string(platform::ProcessID()) + "-";
  auto file = platform::NewFile::CreateTemp(prefix, kLaunchSuffix);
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
