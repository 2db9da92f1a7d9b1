// The command line's flag parser: flags in either spelling, with their values,
// and the usage errors it reports.
#include "cmd/kestrova/flags.h"

#include <cstdio>

namespace kestrova::cmd {
namespace {

// A quoted default: double quotes around it, with quotes, backslashes and
// control characters escaped so the listing stays on its line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't turn negative and pass the `c <
  // 0x20` test below; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Backslash, "x", two hex digits and the terminating NUL: 0x1B becomes \x1b, four
          // characters in five bytes.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

void FlagSet::Define(std::string name, std::string defaultValue, std::string help,
                     bool showDefault) {
  // The default is stored twice: Parse overwrites only the first copy, so Get works before any
  // parsing and the help still lists the original default afterwards.
  Flag f{defaultValue, defaultValue, std::move(help), showDefault};
  flags_[std::move(name)] = std::move(f);
}

const std::string& FlagSet::Get(const std::string& name) const {
  // Static because Get returns a reference, which must outlive the call.
  static const std::string kUndefined;
  auto it = flags_.find(name);
  return it != flags_.end() ? it->second.value : kUndefined;
}

void FlagSet::PrintHelp(std::ostream& err) const {
  err << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    err << "  -" << name << " string\n    \t";
    for (char c : f.help) {
      err << c;
      // Indents the continuation lines of a help text like its first line.
      if (c == '\n') err << "    \t";
    }
    if (f.showDefault && !f.defaultValue.empty()) err << " (default " << quote(f.defaultValue) << ")";
    err << "\n";
  }
}

int FlagSet::Parse(std::span<const std::string_view> args, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintHelp(err);
    return 2;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument also stops here. Whatever follows is neither read nor reported to the
    // caller.
    if (arg.size() < 2 || arg[0] != '-') return -1;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) return -1;  // "--" ends the flags
    }
    std::string_view name = arg.substr(minuses);
    // "---api" leaves "-api" and "--=A" leaves "=A"; neither can be a name.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));

    bool hasValue = false;
    std::string_view value;
    // Splits at the first equals sign only, so "-api=a=b" gives the name "api" and the value
    // "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only for undefined names, so a command could define its own "help" or "h".
      if (name == "help" || name == "h") {
        PrintHelp(err);
        return 0;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Takes the next argument whatever it looks like, and steps over it so the loop doesn't read
      // it as a flag: "-api -token" sets api to "-token".
      value = args[++i];
    }
    // Stored at once, so flags read before a later error or help request keep their new values.
    it->second.value = std::string(value);
  }
  return -1;
}

}  // namespace kestrova::cmd
