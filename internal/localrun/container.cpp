// The throwaway local container: started with the project mounted, booted
// with the built-in script, its published port read, removed at the end.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/localrun/source.h"
#include "internal/platform/platform.h"

namespace kestrova::localrun {

// The bytes of boot.sh, built in from the source tree (embed.cmake).
std::string_view bootScript();

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 240s;
constexpr auto kBootLimit = 360s;
constexpr auto kPortLimit = 10s;
constexpr auto kChownLimit = 60s;
constexpr std::chrono::milliseconds kNoLimit{0};

constexpr std::size_t kTailBytes = 300;
constexpr const char* kBootFile = "kestrova-boot.sh";

// Runs to its end even after a stop request: it is what the stop waits for.
Action stopAction(const std::string& name) {
  return [name] {
    // The container's root owns what the boot made in the mounted directory
    // (node_modules, caches), which a user who is not root cannot remove
    // afterwards; so the files go back to the user first. A container that
    // is not there makes this fail at once, which is fine.
    if (auto ids = platform::UserIDs()) {
      const std::string owner = std::to_string(ids->first) + ":" + std::to_string(ids->second);
      runTimeout("docker", {"exec", name, "chown", "-R", owner, "/opt/app"}, kChownLimit);
    }
    // It outlives us: a closed console on Windows ends this process about
    // 5 s after the stop, maybe in the middle of the removal.
    runTimeout("docker", {"rm", "-f", name}, kNoLimit, nullptr, {.outlive = true});
  };
}

}  // namespace

Result<Container> startContainer(const std::filesystem::path& dir, const Log& log,
                                 const StopRequest* stopRequest) {
  if (!platform::OnSearchPath("docker"))
    return Fail(
        "Docker is not installed. Install Docker, then run the test again. The files stay on this "
        "computer.");

  // One name per process: runs in a process never overlap, and a container
  // left by an earlier process with the same id goes with the first stop.
  const std::string name = "kestrova-local-" + std::to_string(platform::ProcessID());
  Action stop = stopAction(name);

  log(kContainerStep);
  platform::Ran ran = runTimeout("docker",
                                 {"run", "-d", "--name", name, "-p", "127.0.0.1::8080", "-v",
                                  platform::PathText(dir) + ":/opt/app", "debian:bookworm-slim",
                                  "sleep", "infinity"},
                                 kStartLimit, stopRequest);
  if (!ran.status) {
    stop();
    return Fail("the local container did not start: " + tail(ran.output));
  }

  // A cloned project may hold a link by this name; it is replaced, and what
  // it points to is left alone.
  if (auto wrote = platform::WriteFileAtomic(dir / kBootFile, bootScript(), 0755); !wrote) {
    stop();
    return Fail(wrote.error());
  }

  log(kInstallStep);
  ran = runTimeout("docker", {"exec", name, "bash", "/opt/app/kestrova-boot.sh"}, kBootLimit,
                  stopRequest);
  if (!ran.status) {
    stop();
    return Fail("the app did not start: " + tail(ran.output));
  }

  ran = runTimeout("docker", {"port", name, "8080"}, kPortLimit, stopRequest);
  const std::string port = ran.status ? hostPort(ran.output) : std::string();
  if (port.empty()) {
    stop();
    return Fail("the container port was not published");
  }
  return Container{.address = "http://127.0.0.1:" + port + "/", .stop = std::move(stop)};
}

std::string hostPort(std::string_view raw) {
  // Docker lists one binding a line; ours, on 127.0.0.1, comes first.
  const std::string_view first = TrimSpace(raw.substr(0, raw.find('\n')));
  const std::size_t colon = first.rfind(':');
  if (colon == std::string_view::npos) return "";
  // It becomes part of the app's address, so it is a port number or nothing:
  // other words there (an error, "1@elsewhere") would name another address.
  const std::string_view port = TrimSpace(first.substr(colon + 1));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return "";
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535 ? std::string(port) : "";
}

std::string tail(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  // The end says why a command failed. A cut inside a line moves on to the
  // next line's start when there is one, so that the excerpt begins with a
  // whole word (a module's name, not the end of one); without one it may
  // fall inside a word, or a character.
  if (text.size() > kTailBytes) {
    const std::size_t cut = text.size() - kTailBytes;
    const bool inLine = text[cut - 1] != '\n';
    text.remove_prefix(cut);
    if (const std::size_t feed = text.find('\n'); inLine && feed != std::string_view::npos)
      text.remove_prefix(feed + 1);
  }
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line.empty() ? "no output" : line;
}

}  // namespace kestrova::localrun
