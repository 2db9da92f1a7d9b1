// kestrova.exe as a Windows user runs it, under wine, beside this build of
// the program given the same inputs: the same stand-in service on loopback,
// the same target, the same stand-ins for docker and git. What the two print
// is compared byte for byte where it does not depend on the system or the
// clock.
//
// These run when KESTROVA_WINDOWS_BUILD names the Windows build folder and
// KESTROVA_WINE the wine loader, with WINEPREFIX set (scripts/windows sets
// them); under KESTROVA_TEST_WINDOWS=1 their absence is a failure.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>

#include "internal/base/json.h"
#include "internal/service/server.h"
#include "internal/testutil/child.h"
#include "internal/testutil/files.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/service_runs.h"
#include "internal/testutil/target_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/test_ca.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::ChildEnv;
using testutil::ChildResult;
using testutil::LoopbackServer;
using testutil::ReadFile;
using testutil::RunChild;
using testutil::TempDir;

constexpr const char* kToken = "windows-run-token";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// "Z:\tmp\x" for "/tmp/x": how a Windows program under wine names a Linux path.
std::string windowsPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Figures that depend on the machine and the moment, so that two runs of
// the same inputs print the same text.
std::string masked(std::string text) {
  static const std::regex kWait(R"(wait \d+ ms)"), kFailed(R"(\d+(\.\d+)?% )");
  text = std::regex_replace(text, kWait, "wait T ms");
  return std::regex_replace(text, kFailed, "P% ");
}

// One of the two programs, with what it needs around it: its settings
// folder, the stand-ins found first on its search path, and its own way of
// naming paths.
struct Side {
  std::string name;
  std::vector<std::string> command;  // the program, after whatever starts it
  ChildEnv env;
  fs::path settings;                 // where its config.json is written
  std::function<std::string(const fs::path&)> path;

  ChildResult Run(std::vector<std::string> args, const ChildEnv& more = {}) const {
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), args.begin(), args.end());
    ChildEnv all = env;
    all.insert(all.end(), more.begin(), more.end());
    return RunChild(argv, all);
  }
};

class WindowsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string build = envOr("KESTROVA_WINDOWS_BUILD"), wine = envOr("KESTROVA_WINE"),
                      prefix = envOr("WINEPREFIX");
    if (build.empty() || wine.empty() || prefix.empty()) {
      if (envOr("KESTROVA_TEST_WINDOWS") == "1")
        FAIL() << "KESTROVA_WINDOWS_BUILD, KESTROVA_WINE and WINEPREFIX must be set";
      GTEST_SKIP() << "needs the Windows build under wine: scripts/windows runs these";
    }
    exe_ = fs::path(build) / "cmd" / "kestrova" / "kestrova.exe";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    ASSERT_TRUE(service_.Start());
    fs::create_directories(dir_.Path() / "tmp");

    linux_ = Side{
        .name = "linux",
        .command = {KESTROVA_BIN},
        .env = {{"PATH", std::string(KESTROVA_STANDINS) + ":/usr/bin:/bin"},
                {"XDG_CONFIG_HOME", (dir_.Path() / "config").string()},
                {"HOME", dir_.Path().string()},
                {"TMPDIR", (dir_.Path() / "tmp").string()},
                // No desktop keyring: the token goes to the file.
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"XDG_RUNTIME_DIR", (dir_.Path() / "tmp").string()},
                {"KESTROVA_API", std::nullopt},
                {"KESTROVA_RUNNER_TOKEN", std::nullopt}},
        .settings = dir_.Path() / "config" / "kestrova",
        .path = [](const fs::path& p) { return p.string(); }};

    // Wine gives every program the user folders of its prefix; the
    // settings are cleared first so that each test starts with none.
    const fs::path user = wineUser(prefix);
    ASSERT_FALSE(user.empty()) << "no user folder in " << prefix;
    fs::remove_all(user / "AppData" / "Roaming" / "kestrova");
    windows_ = Side{
        .name = "windows",
        .command = {wine, exe_.string()},
        .env = {{"WINEDEBUG", "-all"},
                {"WINEDLLOVERRIDES", "winemenubuilder.exe=d;mshtml=d"},
                {"WINEPATH", windowsPath(standinsOf(build))},
                {"KESTROVA_API", std::nullopt},
                {"KESTROVA_RUNNER_TOKEN", std::nullopt}},
        .settings = user / "AppData" / "Roaming" / "kestrova",
        .path = windowsPath};
    local_ = user / "AppData" / "Local";
  }

  static fs::path wineUser(const fs::path& prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prefix / "drive_c" / "users", ec))
      if (e.path().filename() != "Public" && fs::exists(e.path() / "AppData")) return e.path();
    return {};
  }

  static fs::path standinsOf(const std::string& build) {
    return fs::path(build) / "internal" / "testutil" / "standins" / "bin";
  }

  std::vector<std::string> api() const { return {"--api", service_.Origin(), "--token", kToken}; }

  // Runs `args` on both sides; each side's result is checked by `check`,
  // and the two outputs, masked, must be the same bytes.
  void both(const std::vector<std::string>& args,
            const std::function<void(const Side&, const ChildResult&)>& check = {},
            const ChildEnv& more = {}) {
    ChildResult got[2];
    const Side* sides[2] = {&linux_, &windows_};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(sides[i]->name);
      got[i] = sides[i]->Run(args, more);
      if (check) check(*sides[i], got[i]);
    }
    EXPECT_EQ(got[1].status, got[0].status);
    EXPECT_EQ(masked(got[1].out), masked(got[0].out));
    EXPECT_EQ(masked(got[1].err), masked(got[0].err));
  }

  SortedJson newestRun() { return testutil::NewestRun(service_); }

  TempDir dir_;
  fs::path exe_, local_;
  service::Service service_{service::Options{.token = kToken}};
  testutil::TargetServer target_{testutil::TargetServer::Always({})};
  Side linux_, windows_;
};

TEST_F(WindowsRun, TextsOfTheCommandLineAreTheSameBytes) {
  const std::vector<std::vector<std::string>> kArgs = {
      {"help"}, {"run", "--help"}, {"nonsense"}, {"login"}, {"run", "--tier", "huge"},
      {"login", "--api", "127.0.0.1:8080", "--token", "t"}};
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    both(args);
  }
}

TEST_F(WindowsRun, LoginKeepsTheTokenEnciphered) {
  // Linux without a keyring says that the token went to its plain file;
  // Windows enciphers it and has nothing to add.
  for (const Side* side : {&linux_, &windows_}) {
    SCOPED_TRACE(side->name);
    ChildResult got = side->Run({"login", "--api", service_.Origin(), "--token", kToken});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "Saved. The next run will ping this API before it measures anything.\n");
    EXPECT_EQ(got.err, side == &windows_ ? std::string()
                                         : "The token was saved in the file " +
                                               (linux_.settings / "token").string() +
                                               ", readable by this user only, because no "
                                               "desktop keyring answered.\n");
    EXPECT_NE(ReadFile(side->settings / "config.json").find("\"api\""), std::string::npos);
  }
  const fs::path sealed = windows_.settings / "token.dpapi";
  ASSERT_TRUE(fs::exists(sealed));
  EXPECT_EQ(ReadFile(sealed).find(kToken), std::string::npos) << "the token is in the clear";
  EXPECT_FALSE(fs::exists(windows_.settings / "token"));

  // The saved token is read back: a run with no token given publishes.
  both({"run", "--app", "Saved", "--tier", "sample", "--target", target_.Origin()},
       [&](const Side&, const ChildResult& got) {
         EXPECT_EQ(got.status, 0) << got.err;
         EXPECT_EQ(newestRun()["verified"], true);
       });
}

TEST_F(WindowsRun, FingerprintNamesTheSameFieldsInTheSameOrder) {
  static const std::regex kKey(R"re(\n  "(\w+)": )re");
  ChildResult got[2] = {linux_.Run({"fingerprint"}), windows_.Run({"fingerprint"})};
  std::vector<std::string> keys[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(got[i].status, 0) << got[i].err;
    for (std::sregex_iterator m(got[i].out.begin(), got[i].out.end(), kKey), end; m != end; ++m)
      keys[i].push_back((*m)[1]);
  }
  EXPECT_EQ(keys[1], keys[0]);
  EXPECT_EQ(keys[1].size(), 10u) << got[1].out;
  const SortedJson windows = SortedJson::parse(got[1].out, nullptr, false);
  ASSERT_FALSE(windows.is_discarded()) << got[1].out;
  EXPECT_EQ(windows["arch"], "amd64");
  EXPECT_GE(windows["cpuCores"].get<int>(), 1);
}

// The lines of a full run that do not depend on how fast this machine, and
// wine, carry a crowd of 1,000: where the crowds stop is the machine's.
std::string withoutTheCrowds(const std::string& out) {
  static const std::regex kCrowd(
      R"(^(Sending \d+ people\.|\d+ people\. Typical wait .*|\d+ people were not sent\. .*|Stopped at .*|That held .*)$)");
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!std::regex_match(line, kCrowd)) kept += line + "\n";
  return kept;
}

TEST_F(WindowsRun, TargetRunsPublishAVerifiedChain) {
  std::vector<std::string> args = {"run"};
  for (const auto& a : api()) args.push_back(a);
  args.insert(args.end(), {"--app", "Target", "--target", target_.Origin(), "--tier"});
  const auto verified = [&](const Side&, const ChildResult& got) {
    EXPECT_EQ(got.status, 0) << got.err;
    SortedJson run = newestRun();
    EXPECT_EQ(run["verified"], true) << run;
  };
  {
    SCOPED_TRACE("sample");
    args.push_back("sample");
    both(args, verified);
  }
  SCOPED_TRACE("full");
  args.back() = "full";
  ChildResult got[2];
  for (int i = 0; i < 2; ++i) {
    const Side& side = i == 0 ? linux_ : windows_;
    SCOPED_TRACE(side.name);
    got[i] = side.Run(args);
    verified(side, got[i]);
  }
  EXPECT_EQ(got[1].status, got[0].status);
  EXPECT_EQ(withoutTheCrowds(got[1].out), withoutTheCrowds(got[0].out));
  EXPECT_EQ(got[1].err, got[0].err);
}

TEST_F(WindowsRun, ZipAndGitRunInTheStandInContainer) {
  const fs::path zip = dir_.Path() / "site.zip", tree = dir_.Path() / "tree";
  testutil::WriteZip(zip, {{.name = "index.html", .data = "<p>Hello.</p>\n"}});
  fs::create_directories(tree);
  testutil::WriteFile(tree / "index.html", "<p>Hello.</p>\n");
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Side&)> source;
  };
  const Case kCases[] = {
      {"zip", [&](const Side& s) { return std::vector<std::string>{"--zip", s.path(zip)}; }},
      {"git", [](const Side&) {
         return std::vector<std::string>{"--git", "https://github.com/kestrova/example"};
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildResult got[2];
    const Side* sides[2] = {&linux_, &windows_};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(sides[i]->name);
      std::vector<std::string> args = {"run"};
      for (const auto& a : api()) args.push_back(a);
      args.insert(args.end(), {"--app", "Site", "--tier", "sample"});
      for (const auto& a : c.source(*sides[i])) args.push_back(a);
      got[i] = sides[i]->Run(args, {{"FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(target_.Port())},
                                    {"FAKE_GIT_TREE", sides[i]->path(tree)}});
      EXPECT_EQ(got[i].status, 0) << got[i].out << got[i].err;
      EXPECT_EQ(newestRun()["verified"], true);
    }
    EXPECT_EQ(masked(got[1].out), masked(got[0].out));
    EXPECT_EQ(masked(got[1].err), masked(got[0].err));
  }
}

TEST_F(WindowsRun, InstallCopiesTheProgramIntoLocalAppData) {
  const fs::path dest = local_ / "Kestrova" / "kestrova.exe";
  fs::remove_all(dest.parent_path());
  ChildResult got = windows_.Run({"install"});
  EXPECT_EQ(got.status, 0) << got.err;
  ASSERT_TRUE(fs::exists(dest)) << got.out << got.err;
  EXPECT_EQ(ReadFile(dest), ReadFile(exe_));
  fs::remove_all(dest.parent_path());
}

// ---- The user's own folders

// Wine gives the first program it starts the temporary and settings folders
// of its prefix, whatever the caller set; a program that program starts
// gets what it is given. So these run kestrova.exe from cmd.exe, which sets
// the variables first. No argument may hold a blank or a quote, which cmd
// would read.
ChildResult runWindowsIn(const Side& windows, const fs::path& exe,
                         const std::vector<std::pair<std::string, std::string>>& vars,
                         const std::vector<std::string>& args, const ChildEnv& more = {}) {
  std::vector<std::string> argv = {"cmd.exe", "/c"};
  for (const auto& [name, value] : vars) argv.insert(argv.end(), {"set", name + "=" + value + "&&"});
  argv.push_back(windowsPath(exe));
  argv.insert(argv.end(), args.begin(), args.end());
  for (const std::string& a : argv)
    if (a.find_first_of(" \t\"") != std::string::npos) ADD_FAILURE() << "cmd would split: " << a;
  Side side = windows;
  side.command = {windows.command.front()};  // the loader
  ChildEnv env = more;
  env.push_back({"LC_ALL", "C.UTF-8"});  // wine reads the arguments as UTF-8
  return side.Run(argv, env);
}

// Lines of a stand-in's record whose first field is `command`, split at tabs.
std::vector<std::vector<std::string>> callsOf(const fs::path& record, const std::string& command) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    if (!fields.empty() && fields[0] == command) calls.push_back(std::move(fields));
  }
  return calls;
}

// What this program left in `dir`: every name it makes there begins so.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("kestrova-")) names.push_back(e.path().filename().string());
  return names;
}

// A profile folder named outside ASCII, as C:\Users\Zoë is: the temporary
// folder and the settings under it. The work folder is made there, git and
// docker get its path as it is, the clone's read-only packs go with it, a
// zip kept there is read, and the settings and the token are kept there.
TEST_F(WindowsRun, FoldersNamedOutsideAsciiWorkAndReachGitAndDockerAsTheyAre) {
  const fs::path user = dir_.Path() / "users" / "Zoë-Жук-日本";
  const fs::path temp = user / "AppData" / "Local" / "Temp", roaming = user / "AppData" / "Roaming";
  fs::create_directories(temp);
  fs::create_directories(roaming);
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"TEMP", windowsPath(temp)}, {"TMP", windowsPath(temp)}, {"AppData", windowsPath(roaming)}};

  ChildResult login =
      runWindowsIn(windows_, exe_, vars, {"login", "--api", service_.Origin(), "--token", kToken});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_NE(ReadFile(roaming / "kestrova" / "config.json").find(service_.Origin()), std::string::npos);
  ASSERT_TRUE(fs::exists(roaming / "kestrova" / "token.dpapi"));

  const fs::path tree = dir_.Path() / "tree", zip = user / "Downloads" / "site-Жук.zip";
  fs::create_directories(tree / ".git" / "objects" / "pack");
  testutil::WriteFile(tree / ".git" / "objects" / "pack" / "pack-4f1c.pack", "PACK");
  testutil::WriteFile(tree / "index.html", "<p>Hello.</p>\n");
  fs::create_directories(zip.parent_path());
  testutil::WriteZip(zip, {{.name = "index.html", .data = "<p>Hello.</p>\n"}});
  const fs::path gitCalls = dir_.Path() / "git-calls", dockerCalls = dir_.Path() / "docker-calls";
  const ChildEnv standins = {{"FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(target_.Port())},
                             {"FAKE_GIT_TREE", windowsPath(tree)},
                             {"FAKE_GIT_CALLS", windowsPath(gitCalls)},
                             {"FAKE_DOCKER_CALLS", windowsPath(dockerCalls)}};
  // With the saved address and token.
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{"--git", "https://github.com/kestrova/example"},
        std::vector<std::string>{"--zip", windowsPath(zip)}}) {
    SCOPED_TRACE(source[0]);
    fs::remove(dockerCalls);
    std::vector<std::string> args = {"run", "--app", "Site", "--tier", "sample"};
    args.insert(args.end(), source.begin(), source.end());
    ChildResult got = runWindowsIn(windows_, exe_, vars, args, standins);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(newestRun()["verified"], true);

    const auto runs = callsOf(dockerCalls, "run");
    ASSERT_EQ(runs.size(), 1u) << ReadFile(dockerCalls);
    const auto mount = std::find(runs[0].begin(), runs[0].end(), "-v");
    ASSERT_NE(mount, runs[0].end());
    ASSERT_NE(mount + 1, runs[0].end());
    const std::string work = windowsPath(temp) + "\\kestrova-src-";
    EXPECT_TRUE(mount[1].starts_with(work)) << mount[1];
    if (source[0] == "--git") {
      const auto clones = callsOf(gitCalls, "clone");
      ASSERT_EQ(clones.size(), 1u) << ReadFile(gitCalls);
      EXPECT_TRUE(clones[0].back().starts_with(work) && clones[0].back().ends_with("\\repo"))
          << clones[0].back();
      EXPECT_EQ(mount[1], clones[0].back() + ":/opt/app") << "docker mounts the folder git cloned into";
    } else {
      EXPECT_TRUE(mount[1].ends_with(":/opt/app")) << mount[1];
    }
    EXPECT_EQ(namesIn(temp), std::vector<std::string>()) << "the work folder stayed";
  }

  ChildResult fingerprint = runWindowsIn(windows_, exe_, vars, {"fingerprint"});
  ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
  const SortedJson hw = SortedJson::parse(fingerprint.out, nullptr, false);
  ASSERT_FALSE(hw.is_discarded()) << fingerprint.out;
  EXPECT_GT(hw["diskWriteMBps"].get<int64_t>(), 0) << "the disk test did not run in the temporary folder";
  EXPECT_EQ(namesIn(temp), std::vector<std::string>());
}

// %TEMP% naming a folder that is not there: the disk figures are 0 and a run
// fails with the error of making its folder, as the Linux build does with
// such a $TMPDIR; nothing goes to the current folder instead.
TEST_F(WindowsRun, AMissingTemporaryFolderIsNotReplacedByTheCurrentOne) {
  const fs::path missing = dir_.Path() / "no-such-temp";
  const std::vector<std::pair<std::string, std::string>> vars = {{"TEMP", windowsPath(missing)},
                                                                 {"TMP", windowsPath(missing)}};
  const std::vector<std::string> before = namesIn(fs::current_path());
  ChildResult got[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "linux" : "windows");
    const ChildEnv tmp = {{"TMPDIR", missing.string()}};
    ChildResult fingerprint = i == 0 ? linux_.Run({"fingerprint"}, tmp)
                                     : runWindowsIn(windows_, exe_, vars, {"fingerprint"});
    ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
    const SortedJson hw = SortedJson::parse(fingerprint.out, nullptr, false);
    ASSERT_FALSE(hw.is_discarded()) << fingerprint.out;
    EXPECT_EQ(hw["diskWriteMBps"], 0);
    EXPECT_EQ(hw["diskReadMBps"], 0);

    std::vector<std::string> args = {"run"};
    for (const auto& a : api()) args.push_back(a);
    args.insert(args.end(),
                {"--app", "Site", "--tier", "sample", "--git", "https://github.com/kestrova/example"});
    got[i] = i == 0 ? linux_.Run(args, tmp) : runWindowsIn(windows_, exe_, vars, args);
    EXPECT_EQ(got[i].status, 1) << got[i].out << got[i].err;
  }
  const std::string lead = "make a directory in ";
  EXPECT_NE(got[0].err.find(lead + missing.string() + ": "), std::string::npos) << got[0].err;
  EXPECT_NE(got[1].err.find(lead + windowsPath(missing) + ": "), std::string::npos) << got[1].err;
  EXPECT_EQ(got[1].out, got[0].out);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(namesIn(fs::current_path()), before) << "something was made in the current folder";
}

// A clone made with core.symlinks holds a link to a folder outside it. Wine
// shows a Linux link to a folder as a reparse point, so this is the real
// case under wine: the scan does not read through it, and the clean-up
// leaves the folder and its files. The stand-in git moves the tree into
// place, since a copy would follow the link.
TEST_F(WindowsRun, ALinkInACloneIsNeitherReadNorEmptied) {
  const fs::path outside = dir_.Path() / "outside", wtemp = dir_.Path() / "wtemp";
  fs::create_directories(outside);
  fs::create_directories(wtemp);
  testutil::WriteFile(outside / "config.js", "// login\nconst password = \"admin\";\n");
  for (const Side* side : {&linux_, &windows_}) {
    SCOPED_TRACE(side->name);
    const fs::path tree = dir_.Path() / ("clone-" + side->name);
    fs::create_directories(tree);
    testutil::WriteFile(tree / "index.html", "<p>Hello.</p>\n");
    fs::create_directory_symlink(outside, tree / "shared");
    std::vector<std::string> args = {"run"};
    for (const auto& a : api()) args.push_back(a);
    args.insert(args.end(),
                {"--app", "Site", "--tier", "full", "--git", "https://github.com/kestrova/example"});
    const ChildEnv standins = {{"FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(target_.Port())},
                               {"FAKE_GIT_TREE", side->path(tree)},
                               {"FAKE_GIT_MOVE", "1"}};
    const std::vector<std::pair<std::string, std::string>> vars = {{"TEMP", windowsPath(wtemp)},
                                                                   {"TMP", windowsPath(wtemp)}};
    ChildResult got = side == &linux_ ? side->Run(args, standins)
                                      : runWindowsIn(windows_, exe_, vars, args, standins);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_NE(got.out.find("No secret, hash, password, login, or backdoor finding."), std::string::npos)
        << "the scan read through the link:\n" << got.out;
    EXPECT_EQ(ReadFile(outside / "config.js"), "// login\nconst password = \"admin\";\n")
        << "the clean-up emptied the folder the link leads to";
    const fs::path temp = side == &linux_ ? dir_.Path() / "tmp" : wtemp;
    std::vector<std::string> left = namesIn(temp);
    if (side == &windows_ && !left.empty()) {
      // Wine removes no link to a folder (Windows does): the run says so.
      EXPECT_NE(got.out.find("The work folder was not removed: remove " + windowsPath(temp / left[0]) +
                             "\\repo\\shared: "),
                std::string::npos)
          << got.out;
      for (const std::string& name : left) fs::remove_all(temp / name);
      left = namesIn(temp);
    }
    EXPECT_EQ(left, std::vector<std::string>());
  }
}


// The service over TLS, its certificate checked by each program against
// the same authority, named to each in its own way of naming paths: what
// one accepts the other accepts, and what one refuses the other refuses
// with the same reason, before anything is sent. The Windows program has
// nothing but the named bundle and the system's store to go on, and the
// test's authority is in no system's store.
class WindowsTLS : public WindowsRun {
 protected:
  // What a side is given of CURL_CA_BUNDLE and SSL_CERT_FILE: `variable`
  // names `file` in that side's way (an empty name stays empty), the other
  // one is unset.
  using Trust = std::function<ChildEnv(const Side&)>;
  static Trust naming(const char* variable, const fs::path& file) {
    return [variable, file](const Side& side) {
      ChildEnv env = {{"CURL_CA_BUNDLE", std::nullopt}, {"SSL_CERT_FILE", std::nullopt}};
      env.emplace_back(variable, file.empty() ? std::string() : side.path(file));
      return env;
    };
  }
  Trust trusted() const { return naming("CURL_CA_BUNDLE", ca_.Certificate()); }

  TempDir certs_;
  testutil::TestCA ca_{certs_.Path()};
};

TEST_F(WindowsTLS, LoginAndRunSpeakVerifiedTLSToTheService) {
  const testutil::TLSFiles files = ca_.Issue("service", {"127.0.0.1"});
  service::Service service({.token = kToken, .certFile = files.cert, .keyFile = files.key});
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.Origin().starts_with("https://127.0.0.1:")) << service.Origin();
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(variable);
    for (const Side* side : {&linux_, &windows_}) {
      SCOPED_TRACE(side->name);
      fs::remove(side->settings / "config.json");
      ChildResult got = side->Run({"login", "--api", service.Origin(), "--token", kToken},
                                  naming(variable, ca_.Certificate())(*side));
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, "Saved. The next run will ping this API before it measures anything.\n");
    }
  }
  for (const Side* side : {&linux_, &windows_}) {
    SCOPED_TRACE(side->name);
    ChildResult got = side->Run(
        {"run", "--app", "Over TLS", "--tier", "sample", "--target", target_.Origin()},
        trusted()(*side));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(testutil::NewestRun(service)["verified"], true);
  }
}

TEST_F(WindowsTLS, ACertificateThatDoesNotCheckOutIsRefusedAlike) {
  const auto ok = [](const testutil::Received&) { return testutil::Reply{200, "{}"}; };
  LoopbackServer selfSigned(ok, ca_.SelfSigned("self", {"127.0.0.1"}));
  LoopbackServer wrongHost(ok, ca_.Issue("other", {"elsewhere.test"}));
  LoopbackServer signedByTheCA(ok, ca_.Issue("service", {"127.0.0.1"}));
  const fs::path missing = certs_.Path() / "missing.pem";
  struct Case {
    const char* name;
    LoopbackServer* server;
    Trust trust;
    std::function<std::string(const Side&)> reason;
  };
  const auto says = [](std::string text) { return [text](const Side&) { return text; }; };
  const Case kCases[] = {
      {"self-signed", &selfSigned, trusted(),
       says("SSL certificate problem: self-signed certificate")},
      {"another host's", &wrongHost, trusted(),
       says("SSL: no alternative certificate subject name matches target host name '127.0.0.1'")},
      {"an authority not trusted", &signedByTheCA, naming("SSL_CERT_FILE", ""),
       says("SSL certificate problem: unable to get local issuer certificate")},
      {"a bundle that cannot be read", &signedByTheCA, naming("CURL_CA_BUNDLE", missing),
       [&](const Side& side) { return "error setting certificate file: " + side.path(missing); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const Side* side : {&linux_, &windows_}) {
      SCOPED_TRACE(side->name);
      ChildResult got =
          side->Run({"login", "--api", c.server->Origin(), "--token", "t"}, c.trust(*side));
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.err, "API rejected the token: API unreachable: Get \"" + c.server->Origin() +
                             "/api/runner/whoami\": " + c.reason(*side) + "\n");
      EXPECT_EQ(got.out, "");
      EXPECT_FALSE(fs::exists(side->settings / "config.json"));
    }
    EXPECT_TRUE(c.server->Requests().empty());
  }
}

// A certificate in the wine prefix's store of the user's trusted roots,
// kept as Windows keeps it in the registry (a value "Blob" of serialized
// properties under the certificate's SHA-1 digest), until destroyed.
class TrustedRoot {
 public:
  TrustedRoot(const Side& windows, const testutil::TestCA& ca)
      : windows_(windows),
        key_(R"(HKCU\Software\Microsoft\SystemCertificates\Root\Certificates\)" +
             ca.CertificateSHA1()) {
    // One property: CERT_CERT_PROP_ID (32), its reserved 1, the length and
    // the certificate; each number four bytes, least significant first.
    std::string blob;
    const auto number = [&blob](uint32_t v) {
      for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const std::string der = ca.CertificateDER();
    number(32);
    number(1);
    number(static_cast<uint32_t>(der.size()));
    blob += der;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : blob) hex += {kHex[c >> 4], kHex[c & 15]};
    ok_ = reg({"add", key_, "/v", "Blob", "/t", "REG_BINARY", "/d", hex, "/f"});
  }
  ~TrustedRoot() { reg({"delete", key_, "/f"}); }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

  bool Ok() const { return ok_; }

 private:
  bool reg(std::vector<std::string> args) const {
    std::vector<std::string> argv = {windows_.command.front(), "reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ChildResult got = RunChild(argv, windows_.env);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    return got.status == 0;
  }

  const Side& windows_;
  std::string key_;
  bool ok_ = false;
};

// The Windows program trusts the system's certificate store beside a named
// bundle: with the test's authority among the user's trusted roots, the
// service is trusted with no bundle named, and with a bundle that vouches
// for another authority only. What the store holds is the Windows side's
// alone; the Linux side, with neither, is refused as before.
TEST_F(WindowsTLS, WindowsTrustsItsCertificateStoreBesideABundle) {
  const auto ok = [](const testutil::Received&) { return testutil::Reply{200, "{}"}; };
  LoopbackServer service(ok, ca_.Issue("service", {"127.0.0.1"}));
  TempDir otherDir;
  const testutil::TestCA other(otherDir.Path());
  const auto login = [&](const Side& side, const Trust& trust) {
    fs::remove(side.settings / "config.json");
    return side.Run({"login", "--api", service.Origin(), "--token", "t"}, trust(side));
  };
  const Trust none = naming("SSL_CERT_FILE", ""),
              another = naming("CURL_CA_BUNDLE", other.Certificate());
  EXPECT_EQ(login(windows_, none).status, 1) << "trusted before the store held the authority";
  {
    TrustedRoot root(windows_, ca_);
    ASSERT_TRUE(root.Ok());
    for (const auto& [name, trust] :
         {std::pair{"no bundle", none}, std::pair{"another's", another}}) {
      SCOPED_TRACE(name);
      ChildResult got = login(windows_, trust);
      EXPECT_EQ(got.status, 0) << got.err;
      ChildResult onLinux = login(linux_, trust);
      EXPECT_EQ(onLinux.status, 1);
      EXPECT_NE(onLinux.err.find("unable to get local issuer certificate"), std::string::npos)
          << onLinux.err;
    }
  }
  EXPECT_EQ(login(windows_, none).status, 1) << "still trusted once the store let it go";
  EXPECT_EQ(service.Requests().size(), 2u);
}

// The window's server under wine: the printed address with its key opens the
// page, and without the key every route is refused.
TEST_F(WindowsRun, WindowServesThePageOnlyWithItsKey) {
  testutil::Child window(windows_.command, windows_.env, std::chrono::seconds(60));
  const std::string lead = "Kestrova is open at ";
  ASSERT_TRUE(window.WaitFor([&] { return window.Out().find('\n') != std::string::npos; }))
      << window.Out() << window.Err();
  const std::string line = window.Out().substr(0, window.Out().find('\n'));
  ASSERT_TRUE(line.starts_with(lead + "http://127.0.0.1:")) << line;
  const std::string address = line.substr(lead.size());
  const size_t query = address.find("/?key=");
  ASSERT_NE(query, std::string::npos) << address;

  httplib::Client client(address.substr(0, query));
  client.set_read_timeout(20, 0);
  auto page = client.Get(address.substr(query));
  ASSERT_TRUE(page) << address;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto refused = client.Get("/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Open the address that Kestrova printed.\n");
}

}  // namespace
}  // namespace kestrova::cmd
