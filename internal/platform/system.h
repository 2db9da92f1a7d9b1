// What the system says about itself and about the user: the environment,
// the configuration directory, the user's ids, the terminal, the
// processors, and the system's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::platform {

// The value of an environment variable; empty when it is unset.
std::string Getenv(const std::string& name);

// The user's configuration directory: %AppData% on Windows; elsewhere
// $XDG_CONFIG_HOME when set and not empty, else $HOME/.config. "." when the
// platform gives none.
std::filesystem::path ConfigDir();

// The effective user and group ids of this process, for giving it back files
// that another user made; nullopt for root, who may remove anything anyway,
// and on Windows.
std::optional<std::pair<unsigned, unsigned>> UserIDs();

enum class Stream { Out, Err };

// Whether the process's standard output or error is a terminal.
bool IsTerminal(Stream stream);

// Makes standard output and error carry exactly the bytes the program
// writes, so that its texts are the same bytes on every system: on Windows
// no line feed becomes CR LF, and a console shows them as UTF-8. Called
// once, before anything is written.
void PrepareStandardStreams();

// The number of logical processors this process may run on (on Linux, the
// affinity mask). At least 1.
int LogicalCPUs();

// The name of the operating system this program was built for, spelled the
// way the service expects it: "windows", "linux", "darwin", "freebsd", or
// "unix" for another POSIX system.
std::string_view OSName();

}  // namespace kestrova::platform
