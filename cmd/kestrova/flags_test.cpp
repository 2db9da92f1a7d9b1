// The flag parser's forms of a flag and its value, and the errors it reports.
#include "cmd/kestrova/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace kestrova::cmd {
namespace {

// Feeds argument lists to the parser with a string stream in place of the error output, then
// compares status, text and values exactly. The table test builds a new flag set for each case, so
// no value carries over, and the other two tests define their own flags to check the listing and
// the lookup. The listing below is expected after each error message as well as for help, so a
// change to its layout or wording shows up in many cases at once.
constexpr const char* kLoginHelp =
    "Usage of login:\n"
    "  -api string\n"
    "    \tKestrova API origin\n"
    "  -token string\n"
    "    \taccount runner token\n";

struct Parsed {
  int status;
  std::string err, api, token;
};

// Reads the values back even when parsing failed or printed help, which lets the table check what
// had been stored by then.
Parsed parseLogin(std::vector<std::string_view> args) {
  FlagSet flags("login");
  flags.Define("api", "", "Kestrova API origin");
  flags.Define("token", "", "account runner token");
  std::ostringstream err;
  int status = flags.Parse(args, err);
  return {status, err.str(), flags.Get("api"), flags.Get("token")};
}

TEST(FlagSet, ParsesLikeTheCommandLineIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    int status;
    std::string err, api, token;
  };
  // Status -1 means the command may go on. In "stops after --", api has already become "A" when
  // the parser returns, and token keeps its empty default.
  const Case kCases[] = {
      {"one hyphen, next argument", {"-api", "A", "-token", "T"}, -1, "", "A", "T"},
      {"two hyphens, equals", {"--api=A", "--token=T"}, -1, "", "A", "T"},
      {"equals inside the value", {"-api=a=b"}, -1, "", "a=b", ""},
      {"empty value after equals", {"-api=", "-token", "T"}, -1, "", "", "T"},
      {"last value wins", {"-api", "1", "--api", "2"}, -1, "", "2", ""},
      {"a value that looks like a flag", {"-api", "-token"}, -1, "", "-token", ""},
      {"stops at a non-flag", {"x", "-api", "A"}, -1, "", "", ""},
      {"stops at a lone hyphen", {"-", "-api", "A"}, -1, "", "", ""},
      {"stops after --", {"-api", "A", "--", "-token", "T"}, -1, "", "A", ""},
      {"undefined flag", {"-nope"}, 2, std::string("flag provided but not defined: -nope\n") + kLoginHelp, "", ""},
      {"undefined flag with a value", {"--nope=1"}, 2, std::string("flag provided but not defined: -nope\n") + kLoginHelp, "", ""},
      {"value missing at the end", {"-api"}, 2, std::string("flag needs an argument: -api\n") + kLoginHelp, "", ""},
      {"three hyphens", {"---api", "A"}, 2, std::string("bad flag syntax: ---api\n") + kLoginHelp, "", ""},
      {"equals straight after the hyphens", {"--=A"}, 2, std::string("bad flag syntax: --=A\n") + kLoginHelp, "", ""},
      {"-h", {"-h"}, 0, kLoginHelp, "", ""},
      {"--help after a flag", {"-api", "A", "--help"}, 0, kLoginHelp, "A", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed got = parseLogin(c.args);
    // EXPECT rather than ASSERT, so one failing case reports each field that differs and the later
    // cases still run.
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.api, c.api);
    EXPECT_EQ(got.token, c.token);
  }
}

TEST(FlagSet, HelpShowsDefaultsUnlessHidden) {
  FlagSet flags("run");
  // Defined as tier, token, api but expected as api, tier, token, which checks the sorting. The
  // token's default is not empty, so only the hidden setting can keep it out of the listing.
  flags.Define("tier", "full", "sample or full");
  flags.Define("token", "secret", "runner bearer token", /*showDefault=*/false);
  // The quotes inside this default must come out escaped within the quotes that the listing adds.
  flags.Define("api", "https://a.test/\"x\"", "Kestrova API origin");
  std::ostringstream err;
  flags.PrintHelp(err);
  EXPECT_EQ(err.str(),
            "Usage of run:\n"
            "  -api string\n"
            "    \tKestrova API origin (default \"https://a.test/\\\"x\\\"\")\n"
            "  -tier string\n"
            "    \tsample or full (default \"full\")\n"
            "  -token string\n"
            "    \trunner bearer token\n");
}

TEST(FlagSet, AnUndefinedNameReadsAsEmpty) {
  FlagSet flags("run");
  flags.Define("tier", "full", "sample or full");
  // No Parse call comes first: the default is readable as soon as the flag is defined.
  EXPECT_EQ(flags.Get("tier"), "full");
  EXPECT_EQ(flags.Get("tire"), "");
}

}  // namespace
}  // namespace kestrova::cmd
