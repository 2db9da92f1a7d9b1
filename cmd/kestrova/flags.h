// The command line's flag parser.
//
// A flag is "-name" or "--name", followed by "=value" in the same argument or
// by the value as the next argument; a flag given twice keeps its last value.
// Parsing stops at the first argument that is not a flag (one that does not
// begin with "-", or a lone "-") and after "--". Every flag takes a string.
#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag. `showDefault` false keeps the default out of the help
  // listing (for values such as a token taken from the environment).
  void Define(std::string name, std::string defaultValue, std::string help,
              bool showDefault = true);

  // Parses `args`. Returns -1 when parsing succeeded; otherwise the exit
  // status the command must end with: 0 after "-h" or "-help" printed the
  // listing, 2 after a bad flag printed its message and the listing on `err`.
  int Parse(std::span<const std::string_view> args, std::ostream& err);

  // The flag's value; the empty text for a name that was never defined.
  const std::string& Get(const std::string& name) const;

  // "Usage of NAME:" and every flag in alphabetical order with its help text.
  void PrintHelp(std::ostream& err) const;

 private:
  struct Flag {
    std::string value, defaultValue, help;
    bool showDefault = true;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
};

}  // namespace kestrova::cmd
