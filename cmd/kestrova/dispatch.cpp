// The program's entry: the command named first gets the rest of the arguments,
// and the usage text when none fits.
#include <array>

#include "cmd/kestrova/commands.h"
#include "internal/base/build_settings.h"
#include "internal/base/text.h"
#include "internal/runner/json.h"

namespace kestrova::cmd {
namespace {

// Looks up the first argument in a fixed table of names and functions, then calls the match with
// the remaining arguments and the same streams. The command's return value is passed back
// unchanged as the exit status, while an unknown name gets the usage text and 2.
struct Entry {
  std::string_view name;
  int (*fn)(Args, Io);
};

// Names are compared whole and case-sensitively. Two of them open the same window.
constexpr std::array kCommands = {
    Entry{"gui", desktop},         Entry{"desktop", desktop}, Entry{"run", run},
    Entry{"login", login},         Entry{"install", doInstall},
    Entry{"fingerprint", fingerprint},
};

}  // namespace

int dispatch(Args argv, Io io) {
  // Must come before the loop, which reads argv[0].
  if (argv.empty()) return desktop({}, io);
  for (const Entry& e : kCommands)
    if (e.name == argv[0]) return e.fn(argv.subspan(1), io);
  printUsage(io.err);
  return 2;
}

void printUsage(std::ostream& err) {
  err << "kestrova\n"
      << "kestrova login --api " << kDefaultAPI << " --token TOKEN\n"
      << "kestrova run --app name --about \"A photo app for sorting a trip.\" --tier full --zip app.zip\n"
      << "kestrova run --app name --tier full --git " << kExampleGit << "\n"
      << "kestrova run --app slug --tier full --target http://127.0.0.1:8080\n"
      << "\n"
      << "Opening the app with no command starts the desktop window.\n"
      << "The runner pings the API before any probe. If the API rejects the token, or cannot be "
         "reached, nothing is certified.\n";
}

void writeJSON(std::ostream& out, const Json& value) {
  auto text = runner::WriteJSON(value, {.escapeHTML = true, .indent = 2});
  // Nothing is written on failure, not even the line feed.
  if (!text) return;
  out << *text << "\n";
  out.flush();
}

}  // namespace kestrova::cmd
