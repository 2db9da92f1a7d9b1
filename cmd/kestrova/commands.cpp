// The program's commands: login, run, fingerprint, install and the desktop
// window, each from its flags to its exit status.
#include "cmd/kestrova/commands.h"

#include <iostream>
#include <string>

#include "cmd/kestrova/flags.h"
#include "cmd/kestrova/progress.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/desk/desk.h"
#include "internal/fingerprint/fingerprint.h"
#include "internal/install/install.h"
#include "internal/localrun/run.h"
#include "internal/platform/platform.h"
#include "internal/runner/client.h"

namespace kestrova::cmd {

int login(Args args, Io io) {
  FlagSet flags("login");
  flags.Define("api", "", "Kestrova API origin");
  flags.Define("token", "", "account runner token");
  if (int status = flags.Parse(args, io.err); status >= 0) return status;

  // Trimmed: a token pasted with its line feed is no header a service takes.
  const std::string api(TrimSpace(flags.Get("api")));
  const std::string token(TrimSpace(flags.Get("token")));
  if (api.empty() || token.empty()) {
    io.err << "--api and --token are required\n";
    return 2;
  }

  const std::string origin(TrimSlash(api));
  runner::Client client{.API = origin, .Token = token};
  if (auto pinged = client.Ping(); !pinged) {
    io.err << "API rejected the token: " << pinged.error().Text() << "\n";
    return 1;
  }
  auto saved = config::Save({origin, token});
  if (!saved) {
    io.err << saved.error().Text() << "\n";
    return 1;
  }
  // Said only of the fallback, so that a user who expected the keyring
  // learns where the token went instead.
  if (!saved->fallbackFile.empty())
    io.err << "The token was saved in the file " << saved->fallbackFile.string()
           << ", readable by this user only, because no desktop keyring answered.\n";
  io.out << "Saved. The next run will ping this API before it measures anything.\n";
  return 0;
}

int run(Args args, Io io) {
  // Read before parsing: the environment supplies the defaults.
  const std::string envAPI = platform::Getenv("KESTROVA_API");
  const std::string envToken = platform::Getenv("KESTROVA_RUNNER_TOKEN");

  FlagSet flags("run");
  flags.Define("api", envAPI, "Kestrova API origin");
  flags.Define("token", envToken, "runner bearer token", /*showDefault=*/false);
  flags.Define("app", "", "app name");
  flags.Define("tier", "full", "sample or full");
  flags.Define("target", "", "address of an app that is already running");
  flags.Define("zip", "", "zip on this computer");
  flags.Define("git", "", "git address on this computer");
  flags.Define("about", "", "what the app does");
  if (int status = flags.Parse(args, io.err); status >= 0) return status;

  // Ctrl+C, the console closed or a SIGTERM stops the run through its
  // clean-up, and the process then ends with the signal's status.
  const StopRequest& stop = ProcessStop();
  platform::StopOnSignals(ProcessStop());

  // Each value trimmed, whatever its source: a variable set from a file, or
  // a token pasted with its line feed, would otherwise reach the service's
  // address or header as it is. A blank one counts as none.
  const config::Saved saved = config::Load();
  std::string api(TrimSpace(flags.Get("api")));
  std::string token(TrimSpace(flags.Get("token")));
  if (api.empty()) api = saved.API;
  if (token.empty()) token = saved.Token;
  // Rather than the missing value, the reason it is missing.
  if (token.empty() && !saved.TokenUnread.empty()) {
    io.err << saved.TokenUnread << "\n";
    return 1;
  }

  localrun::Request req{
      .API = std::string(TrimSlash(api)),
      .Token = token,
      .App = flags.Get("app"),
      .Tier = flags.Get("tier"),
      .Target = flags.Get("target"),
      .ZipPath = flags.Get("zip"),
      .GitURL = flags.Get("git"),
      .About = flags.Get("about"),
  };
  Result<std::string> verdict = [&] {
    Progress progress(io.out, io.errIsTerminal ? &io.err : nullptr);
    return localrun::Execute(
        req, [&progress](std::string_view line) { progress.Line(line); }, stop,
        [&progress](std::string_view label) { progress.Busy(label); });
  }();
  if (!verdict) {
    io.err << verdict.error().Text() << "\n";
    return stop.Requested() ? stop.Status() : 1;
  }
  io.out << *verdict << "\n";
  return stop.Requested() ? stop.Status() : 0;
}

int fingerprint(Args, Io io) {
  writeJSON(io.out, fingerprint::Collect().toJSON());
  return 0;
}

int doInstall(Args, Io io) {
  if (auto copied = install::CopySelf(io.out); !copied) {
    io.err << copied.error().Text() << "\n";
    return 1;
  }
  return 0;
}

int desktop(Args, Io) { return desk::Start(); }

}  // namespace kestrova::cmd
