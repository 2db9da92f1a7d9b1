// The command line as a user meets it: dispatch and the commands in process,
// and the built program run as a child against loopback services.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "cmd/kestrova/commands.h"
#include "internal/base/build_settings.h"
#include "internal/service/server.h"
#include "internal/testutil/child.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/files.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/service_runs.h"
#include "internal/testutil/target_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/test_ca.h"

// Checks the command line at two levels: dispatch called in process with string streams, and the
// built program started as a child with a chosen environment. The fixtures point the settings
// folder at a temporary home and take the session bus away, so the token goes to a file the tests
// can read. Loopback servers record what reaches them, and the tests compare that with the exit
// status and the two output streams. ProgramRun and ProgramTLS build on Program, adding a service
// with a target and a certificate authority. Window starts its child with this process's environ,
// so variables for it are set with ScopedEnv.
extern char** environ;

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::LoopbackServer;
using testutil::NewestRun;
using testutil::RunChild;
using testutil::ScopedEnv;
using testutil::TempDir;

// The fields stand in the order in which dispatchWith fills them by position.
struct Ran {
  int status;
  std::string out, err;
};

// Runs dispatch inside the test process, with two string streams in place of standard output and
// standard error. The command sees this process's own environment, which is why the Commands
// fixture changes it through ScopedEnv.
Ran dispatchWith(std::vector<std::string_view> args) {
  std::ostringstream out, err;
  int status = dispatch(args, {out, err});
  return {status, out.str(), err.str()};
}

// Spelled out here apart from the two constants, so a changed word in the program's usage fails
// the comparison.
const std::string kUsage = std::string("kestrova\n") + "kestrova login --api " + kDefaultAPI +
                           " --token TOKEN\n" +
                           "kestrova run --app name --about \"A photo app for sorting a trip.\" "
                           "--tier full --zip app.zip\n" +
                           "kestrova run --app name --tier full --git " + kExampleGit + "\n" +
                           "kestrova run --app slug --tier full --target http://127.0.0.1:8080\n" +
                           "\n" + "Opening the app with no command starts the desktop window.\n" +
                           "The runner pings the API before any probe. If the API rejects the "
                           "token, or cannot be reached, nothing is certified.\n";

TEST(Dispatch, UnknownCommandsPrintTheUsage) {
  // The usage text above takes the origin from the same constant and could not notice a change to
  // it, so the literal is pinned here.
  EXPECT_EQ(std::string(kDefaultAPI), "https://kestrova.app/certify");
  // Command names match exactly, so "Run" is not "run". The help spellings and the empty text
  // count as unknown too: status 2, with the usage on the error stream and nothing on the output.
  for (std::string_view first : {"Run", "RUN", "help", "-h", "", "--help"}) {
    SCOPED_TRACE(first);
    Ran got = dispatchWith({first, "-app", "x"});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, kUsage);
  }
}

class Commands : public ::testing::Test {
 protected:
  // Declared first because xdg and runtime read its path in their initialisers, which run in order
  // of declaration. Destruction runs in reverse, so home also outlives them.
  TempDir home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", home.Path().string()};
  // No desktop keyring: the token stays in the settings folder.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  // Without a bus address, D-Bus clients may still look for a socket named "bus" in this folder,
  // so it points at one that has none.
  ScopedEnv runtime{"XDG_RUNTIME_DIR", home.Path().string()};
  // Cleared along with the token below, so that values from the shell that started the tests
  // cannot leak in. A test that wants one sets its own ScopedEnv on top.
  ScopedEnv api{"KESTROVA_API", std::nullopt};
  ScopedEnv token{"KESTROVA_RUNNER_TOKEN", std::nullopt};
};

// Both variables are set on purpose: the origin must show up as the default of -api, while the
// token must not be shown, so the -token entry has no default and "env-secret" appears nowhere in
// the expected text.
TEST_F(Commands, RunHelpListsTheFlagsWithTheirDefaults) {
  ScopedEnv a("KESTROVA_API", "https://env.test/certify");
  ScopedEnv t("KESTROVA_RUNNER_TOKEN", "env-secret");
  Ran got = dispatchWith({"run", "-h"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err,
            "Usage of run:\n"
            "  -about string\n    \twhat the app does\n"
            "  -api string\n    \tKestrova API origin (default \"https://env.test/certify\")\n"
            "  -app string\n    \tapp name\n"
            "  -git string\n    \tgit address on this computer\n"
            "  -target string\n    \taddress of an app that is already running\n"
            "  -tier string\n    \tsample or full (default \"full\")\n"
            "  -token string\n    \trunner bearer token\n"
            "  -zip string\n    \tzip on this computer\n");
}

// The service refuses with 401, so a run ends at its first request, and that request shows which
// origin and token were chosen. The path prefix names the source: /saved for the settings file,
// /env for the variable, /flag for the flag.
TEST_F(Commands, RunTakesEachValueFromFlagThenEnvironmentThenSettings) {
  LoopbackServer service(401, "no");
  const std::string origin = service.Origin();
  fs::create_directories(home.Path() / "kestrova");
  std::ofstream(home.Path() / "kestrova" / "config.json")
      << R"({"api":")" << origin << R"(/saved","token":"saved-token"})";

  struct Case {
    const char* name;
    // nullopt leaves the variable unset, while "" sets it to the empty text; the two must behave
    // alike.
    std::optional<std::string> envAPI;
    std::vector<std::string> args;
    std::string want;
  };
  // In the last case "/flag///" loses its three slashes before "/api/runner/whoami" is added,
  // giving "/flag/api/runner/whoami".
  const std::vector<Case> kCases = {
      {"saved values", std::nullopt, {"run", "-app", "a", "-target", "x"},
       "/saved/api/runner/whoami Bearer saved-token"},
      {"environment over settings", origin + "/env", {"run", "-app", "a", "-target", "x"},
       "/env/api/runner/whoami Bearer saved-token"},
      {"empty environment counts as unset", "", {"run", "-app", "a", "-target", "x"},
       "/saved/api/runner/whoami Bearer saved-token"},
      {"flag over environment, slashes trimmed", origin + "/env",
       {"run", "-api", origin + "/flag///", "-token", "t", "-app", "a", "-target", "x"},
       "/flag/api/runner/whoami Bearer t"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier cases, so each case counts from here. Exactly one
    // more means that the run stopped at the refusal.
    const size_t before = service.Requests().size();
    ScopedEnv a("KESTROVA_API", c.envAPI);
    // The views point into c.args, which lives until the call has returned.
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    Ran got = dispatchWith(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "the API refused this computer: no\n");
    auto asked = service.Requests();
    // An ASSERT, because back() on an empty list below would be undefined.
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().path + " " + asked.back().Header("authorization"), c.want);
  }
}

// White space around the origin or the token, from any source, is the
// user's slip: a pasted line feed, a variable set from a file, a token file
// written by echo.
TEST_F(Commands, RunTrimsTheOriginAndTheTokenFromEverySource) {
  LoopbackServer service(401, "no");
  const std::string origin = service.Origin();
  const fs::path folder = home.Path() / "kestrova";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    // `file` is the text of config.json and `tokenFile` that of the separate token file beside it;
    // nullopt means that the variable or file is absent.
    std::optional<std::string> envAPI, envToken, file, tokenFile;
    std::vector<std::string> args;
    std::string want;
  };
  // White space goes first and slashes after it: "  ORIGIN/f//  " becomes "ORIGIN/f". The \n
  // inside the raw strings is a JSON escape, so the saved value ends in a real line feed only once
  // it is parsed. In the last case both flags trim to nothing, and the saved values must serve
  // instead of empty ones.
  const std::vector<Case> kCases = {
      {"flags", {}, {}, {}, {}, {"run", "-api", "  " + origin + "/f//  ", "-token", "tok\n"},
       "/f/api/runner/whoami Bearer tok"},
      {"environment", "  " + origin + "/e//  ", "\ttok\r\n", {}, {}, {"run"},
       "/e/api/runner/whoami Bearer tok"},
      {"settings file and a token file written by echo", {}, {},
       R"({"api":"  )" + origin + R"(/s/ \n"})", "tok\n", {"run"},
       "/s/api/runner/whoami Bearer tok"},
      {"a plain token in the settings file", {}, {},
       R"({"api":")" + origin + R"(/s","token":" tok\n"})", {}, {"run"},
       "/s/api/runner/whoami Bearer tok"},
      {"blank flags count as none", {}, {}, R"({"api":")" + origin + R"(/s"})", "tok\n",
       {"run", "-api", " ", "-token", "\n"}, "/s/api/runner/whoami Bearer tok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both files go before each case, or a token saved by an earlier one could answer for a source
    // that yields nothing. Removing a file that is not there is no error.
    fs::remove(folder / "config.json");
    fs::remove(folder / "token");
    if (c.file) testutil::WriteFile(folder / "config.json", *c.file);
    if (c.tokenFile) testutil::WriteFile(folder / "token", *c.tokenFile);
    const size_t before = service.Requests().size();
    ScopedEnv a("KESTROVA_API", c.envAPI);
    ScopedEnv t("KESTROVA_RUNNER_TOKEN", c.envToken);
    std::vector<std::string> args = c.args;
    // Common to all the cases, so the table holds only what differs. Without an app name the run
    // would end before its request.
    for (const char* rest : {"-app", "a", "-target", "x"}) args.emplace_back(rest);
    Ran got = dispatchWith(std::vector<std::string_view>(args.begin(), args.end()));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "the API refused this computer: no\n");
    auto asked = service.Requests();
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().path + " " + asked.back().Header("authorization"), c.want);
  }
}

// Parsing ends at "now", so the flags after it are not read. The fixture offers no values from the
// environment or the settings either, and the run reports them missing although they stand on the
// command line.
TEST_F(Commands, RunStopsParsingAtTheFirstNonFlag) {
  Ran got = dispatchWith({"run", "now", "-app", "name", "-api", "http://x", "-token", "t"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "the API, runner token, and app name are required\n");
}

// A home whose program folder cannot be made, so that this test binary is
// never copied anywhere.
TEST_F(Commands, InstallFailureIsOneErrorLine) {
  // A folder below a plain file cannot be made even by root, whom missing permissions would not
  // stop.
  std::ofstream(home.Path() / ".local") << "a file, not a directory";
  ScopedEnv h("HOME", home.Path().string());
  Ran got = dispatchWith({"install"});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.status, 1);
  // Only the number of lines is checked, not the words of the error.
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);
}

// The program itself, as a user runs it.
class Program : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  TempDir home;
  // `env` is applied after the settings folder and the absent session bus
  // (no desktop keyring: the token goes to the file), so it may name others.
  testutil::ChildResult kestrova(std::vector<std::string> args, Env env = {}) {
    // The program's path goes in front as the child's argv[0], so callers pass only the arguments.
    args.insert(args.begin(), KESTROVA_BIN);
    // Put in front so that an entry of the caller's with the same name comes later, as when a test
    // names another XDG_CONFIG_HOME.
    env.insert(env.begin(), {{"XDG_CONFIG_HOME", home.Path().string()},
                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                             {"XDG_RUNTIME_DIR", home.Path().string()}});
    return RunChild(args, env);
  }
  // The login tests also use this file's absence as the sign that nothing was saved.
  fs::path config() const { return home.Path() / "kestrova" / "config.json"; }
  // What login says when the token goes to the file, as without a keyring.
  std::string tokenFileLine() const {
    return "The token was saved in the file " + (home.Path() / "kestrova" / "token").string() +
           ", readable by this user only, because no desktop keyring answered.\n";
  }
};

// The window's process runs until it is stopped: it is started here with a
// pipe on its standard output, read until its two lines, and killed.
class Window {
 public:
  // The pipe's write end becomes the child's standard output. The parent closes its own copy after
  // the spawn; otherwise a child that died early would not show as end of file, and Lines would
  // wait out its deadline. If the pipe cannot be made, both members stay -1 and the destructor has
  // nothing to do.
  explicit Window(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KESTROVA_BIN));
    // The casts are for posix_spawn's signature only: it does not change the strings, and `args`
    // outlives the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns its error and may leave the pid undefined on failure, so it is reset to
    // -1 for the destructor's test.
    if (posix_spawn(&pid_, KESTROVA_BIN, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Window() {
    // The test matters: kill with pid -1 would signal every process this user may signal. SIGKILL
    // cannot be caught or blocked, so the wait that follows ends, and it reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // What it printed once `lines` line feeds are in, or at the deadline.
  std::string Lines(int lines) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A read may bring more than was asked for, so the text can hold more than `lines` lines.
    while (std::count(text.begin(), text.end(), '\n') < lines &&
           std::chrono::steady_clock::now() < deadline) {
      // Polling in steps of 100 ms keeps a silent child from holding read past the deadline. A
      // timeout and an interrupted poll both go round again.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // Zero means that the write end is closed, as when the child has ended; what came before it
      // is still returned.
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(Program, NoCommandOpensTheWindowInTheBrowser) {
  const fs::path bin = home.Path() / "bin", saw = home.Path() / "saw";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // Written under another name and then renamed, so a reader finds either no file or the whole
    // path, not half of one.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > \"$XDG_OPEN_SAW.tmp\" && mv \"$XDG_OPEN_SAW.tmp\" "
              "\"$XDG_OPEN_SAW\"\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  ScopedEnv xdg("XDG_CONFIG_HOME", home.Path().string());
  ScopedEnv sawEnv("XDG_OPEN_SAW", saw.string());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"gui"}, {"desktop", "ignored"}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    // Otherwise the wait below could be met by the file left from the round before.
    fs::remove(saw);
    Window window(args);
    const std::string out = window.Lines(2);
    const std::string lead = "Kestrova is open at ";
    ASSERT_TRUE(out.starts_with(lead + "http://127.0.0.1:")) << out;
    // The address is what stands between the lead and the first line feed; everything after that
    // must be exactly the second line.
    const size_t end = out.find('\n');
    const std::string address = out.substr(lead.size(), end - lead.size());
    EXPECT_EQ(out.substr(end + 1), "Leave this running. Closing it quits the app.\n");

    // The browser was asked, without being waited for, to open a file that
    // leads on to the address; the key is not on its command line.
    std::string opened;
    // The lambda assigns `opened` on each try, so the path stays available after the wait.
    testutil::Eventually([&] { return !(opened = ReadFile(saw)).empty(); }, std::chrono::seconds(60));
    // Finds the slash, so the text before it is the origin and the text from it on is the path
    // with the key. "/?key=" has 6 characters, so query + 6 is where the key itself starts.
    const size_t query = address.find("/?key=");
    ASSERT_NE(query, std::string::npos) << address;
    EXPECT_EQ(opened.find(address.substr(query + 6)), std::string::npos) << opened;
    const std::string page = ReadFile(opened);
    EXPECT_NE(page.find("url=" + address + "\""), std::string::npos) << page;
    std::error_code ec;
    fs::remove(opened, ec);  // the window is killed, not ended, so it stays

    httplib::Client client(address.substr(0, query));
    auto res = client.Get(address.substr(query));
    ASSERT_TRUE(res) << address;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
}

// " ORIGIN/certify// " must be saved as "ORIGIN/certify", and " tok en\n" as "tok en": only the
// ends are trimmed, and the inner space is kept in both the request and the file.
TEST_F(Program, LoginSavesTheOriginAndTheToken) {
  LoopbackServer service(200, "<html>welcome</html>");
  auto got = kestrova({"login", "--api", " " + service.Origin() + "/certify// ", "--token", " tok en\n"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Saved. The next run will ping this API before it measures anything.\n");
  EXPECT_EQ(got.err, tokenFileLine());
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].path, "/certify/api/runner/whoami");
  EXPECT_EQ(service.Requests()[0].Header("authorization"), "Bearer tok en");
  // The origin alone: with the token in its own file, config.json has no token field.
  EXPECT_EQ(ReadFile(config()), "{\n  \"api\": \"" + service.Origin() + "/certify\"\n}");
  EXPECT_EQ(ReadFile(home.Path() / "kestrova" / "token"), "tok en");
}

TEST_F(Program, LoginThatFailsSavesNothing) {
  // The white space around the reply's body must be gone from the error line.
  LoopbackServer refusing(401, "  bad token \n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> kCases = {
      {"refused", {"login", "-api", refusing.Origin(), "-token", "t"}, 1,
       "API rejected the token: bad token\n"},
      {"no token", {"login", "-api", refusing.Origin()}, 2, "--api and --token are required\n"},
      {"no values", {"login"}, 2, "--api and --token are required\n"},
      // An origin that reads as a URL but cannot be asked is unreachable;
      // one that does not read as a URL fails as the request is built.
      {"origin without a scheme", {"login", "-api", "localhost:8080", "-token", "t"}, 1,
       "API rejected the token: API unreachable: Get \"localhost:8080/api/runner/whoami\": "
       "unsupported protocol scheme \"localhost\"\n"},
      {"origin without a host", {"login", "-api", "http://", "-token", "t"}, 1,
       "API rejected the token: API unreachable: Get \"http:/api/runner/whoami\": "
       "no host in request URL\n"},
      {"origin that is not a URL", {"login", "-api", "127.0.0.1:8080", "-token", "t"}, 1,
       "API rejected the token: invalid URL \"127.0.0.1:8080/api/runner/whoami\": "
       "first path segment in URL cannot contain colon\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = kestrova(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    EXPECT_FALSE(fs::exists(config()));
  }
  // Outside the table because the port changes from run to run; only the fixed start of the
  // message is compared.
  auto unreachable = kestrova({"login", "-api", "http://127.0.0.1:" +
                               std::to_string(testutil::UnusedPort()), "-token", "t"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err.rfind("API rejected the token: API unreachable: ", 0), 0u)
      << unreachable.err;
}

// Settings folders that cannot be made, by root either: the login says why
// in one line and ends with 1.
// A FIFO where the settings file or the token file stands has nothing that
// was saved: opening it to read would wait for a writer for ever, past the
// signals that stop a run. The run goes on without saved values and says
// which it misses.
TEST_F(Program, RunReadsASettingsOrTokenFileThatIsAFifoAsNothingSaved) {
  const fs::path folder = home.Path() / "kestrova";
  for (const char* name : {"config.json", "token"}) {
    SCOPED_TRACE(name);
    // Also takes away the FIFO of the round before, so each round has just one of the two files.
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
    // Child is used here for its time limit: a run that blocked on the FIFO would otherwise hold
    // up the whole test.
    testutil::Child child({KESTROVA_BIN, "run", "-app", "a", "-target", "x"},
                          {{"XDG_CONFIG_HOME", home.Path().string()},
                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                           {"XDG_RUNTIME_DIR", home.Path().string()},
                           {"KESTROVA_API", std::nullopt},
                           {"KESTROVA_RUNNER_TOKEN", std::nullopt}},
                          std::chrono::seconds(20));
    EXPECT_EQ(child.ReadToEnd(), 1) << "a blocked run is killed at the limit";
    EXPECT_EQ(child.Err(), "the API, runner token, and app name are required\n");
  }
}

TEST_F(Program, LoginThatCannotMakeTheSettingsFolderSaysWhy) {
  // This service accepts the token, so what fails is the saving and not the check.
  LoopbackServer service(200, "{}");
  std::ofstream(home.Path() / "file") << "a file, not a directory";
  // The target is relative and resolves beside the link, so "loop" leads to "loop" again until the
  // system gives up.
  fs::create_directory_symlink("loop", home.Path() / "loop");  // a link to itself
  struct Case {
    const char* name;
    fs::path configDir;
    std::string reason;
  };
  // 300 characters exceed the 255 bytes that Linux file systems commonly allow for one name.
  const Case kCases[] = {
      {"a file on the way", home.Path() / "file" / "conf", "Not a directory"},
      {"a symbolic-link loop", home.Path() / "loop", "Too many levels of symbolic links"},
      {"a name too long", home.Path() / std::string(300, 'n'), "File name too long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = kestrova({"login", "-api", service.Origin(), "-token", "t"},
                        {{"XDG_CONFIG_HOME", c.configDir.string()}});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    // The message names the whole folder that was wanted, even where the obstacle stands higher
    // up: "file/conf/kestrova", although it is "file" that blocks the way.
    EXPECT_EQ(got.err, "mkdir " + (c.configDir / "kestrova").string() + ": " + c.reason + "\n");
  }
}

TEST_F(Program, FingerprintIgnoresFurtherArguments) {
  auto got = kestrova({"fingerprint", "--whatever", "x"});
  EXPECT_EQ(got.status, 0);
  // The processor's name and the time differ between computers and runs, so only the fixed pieces
  // around them are compared.
  EXPECT_EQ(got.out.rfind("{\n  \"cpuModel\": \"", 0), 0u) << got.out;
  EXPECT_NE(got.out.find("\n  \"container\": null,\n  \"collectedAt\": \""), std::string::npos);
  EXPECT_EQ(got.out.back(), '\n');
}

// A whole run as a user starts it, against the stand-in service, which
// verifies the chain, and a target on loopback.
class ProgramRun : public Program {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a service that is not there.
  void SetUp() override { ASSERT_TRUE(service_.Start()); }

  SortedJson newestRun() { return NewestRun(service_); }

  // Used both for the service and for the runs, so the two agree.
  static constexpr const char* kToken = "runner-token";
  service::Service service_{service::Options{.token = kToken}};
  testutil::TargetServer target_{testutil::TargetServer::Always({})};
};

// getline drops the line feeds and yields no empty piece after the last one: "a\nb\n" gives "a"
// and "b". So back() is the last line printed, and empty text gives an empty list, which callers
// rule out before using it.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ProgramRun, PrintsTheVerdictLastAndSucceeds) {
  // The two slashes after the origin must be trimmed, and both variables are unset so that the
  // flags are the only source.
  auto got = kestrova({"run", "-api", service_.Origin() + "//", "-token", kToken, "-app", "My App",
                       "-tier", "sample", "-target", target_.Origin()},
                      {{"KESTROVA_API", std::nullopt}, {"KESTROVA_RUNNER_TOKEN", std::nullopt}});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  const std::vector<std::string> lines = linesOf(got.out);
  // Two at least, so that the first and the last line checked below are different ones.
  ASSERT_GE(lines.size(), 2u) << got.out;
  EXPECT_EQ(lines.front(),
            "Asking Kestrova before measuring anything. The project stays on this computer.");
  EXPECT_EQ(lines.back(), "That held for 5 people in a container on this computer.");
  EXPECT_EQ(got.out.back(), '\n');
  // Counted by the target itself, so it does not rest on what the program claims to have sent.
  EXPECT_EQ(target_.Requests(), 20);

  SortedJson run = newestRun();
  EXPECT_EQ(run["verified"], true) << run;
  // The line shown to the user and the verdict the service holds must be the same text.
  EXPECT_EQ(run["verdict"], lines.back());
}

// A variable set to the empty text counts as unset: the saved values serve.
TEST_F(ProgramRun, EmptyEnvironmentVariablesFallBackToTheSettings) {
  // Saved with the token in plain in config.json, the form without a separate token file. No -api
  // or -token flag is passed below, so a run that succeeds has read both values from here.
  fs::create_directories(home.Path() / "kestrova");
  std::ofstream(home.Path() / "kestrova" / "config.json")
      << R"({"api":")" << service_.Origin() << R"(","token":")" << kToken << R"("})";
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // Each value is given to both variables; the two cases must end alike.
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    auto got = kestrova({"run", "-app", "My App", "-tier", "sample", "-target", target_.Origin()},
                        {{"KESTROVA_API", c.value}, {"KESTROVA_RUNNER_TOKEN", c.value}});
    EXPECT_EQ(got.status, 0) << got.err;
    const std::vector<std::string> lines = linesOf(got.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "That held for 5 people in a container on this computer.");
    EXPECT_EQ(newestRun()["verified"], true);
  }
}

// `run --git` under a terminal, as a user starts it, against a repository
// that asks a question: git (and ssh) must find no terminal to ask on and
// fail at once with their own words. With one, they would stop in the
// background, reading the terminal while the progress line draws over the
// question, until the clone's limit.
TEST_F(ProgramRun, CloneUnderATerminalFailsAtOnceInsteadOfAsking) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "needs script(1) for a pseudo-terminal";
  // A Basic challenge makes git want a user name, which it would normally ask for on the terminal.
  LoopbackServer passwordWall([](const testutil::Received&) {
    return testutil::Reply{.status = 401, .body = "who are you", .contentType = "text/plain",
                           .headers = {{"WWW-Authenticate", "Basic realm=\"app\""}}};
  });
  // No ssh server here: a stand-in asks for the host key on the terminal,
  // as ssh does, and says what ssh says when there is none.
  const fs::path ssh = home.Path() / "ssh";
  // Opening /dev/tty works only for a process that has a controlling terminal. The subshell tries
  // this first: without one the script fails as ssh would, and with one it asks and waits for an
  // answer.
  std::ofstream(ssh) << "#!/bin/sh\n"
                        "if ! (: </dev/tty) 2>/dev/null; then\n"
                        "  echo 'Host key verification failed.' >&2; exit 255\n"
                        "fi\n"
                        "printf 'Are you sure you want to continue connecting (yes/no)? ' >/dev/tty\n"
                        "read answer </dev/tty\n"
                        "exit 255\n";
  fs::permissions(ssh, fs::perms::owner_all);
  // A temporary folder of its own lets the test see at the end whether the failed clone left
  // anything behind.
  const fs::path tmp = home.Path() / "tmp";
  fs::create_directories(tmp);

  struct Case {
    const char* name;
    std::string address;
    std::string gitSays;
  };
  // The https address reaches the plain-http server through insteadOf, as
  // the address rule lets no http address through.
  const std::string https = "https://127.0.0.1:" + std::to_string(passwordWall.Port()) + "/app";
  const Case kCases[] = {
      {"a password", https,
       "fatal: could not read Username for '" + passwordWall.Origin() + "': terminal prompts disabled"},
      {"a host key", "git@127.0.0.1:app.git", "Host key verification failed."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // script hands this line to a shell, so the single quotes keep the paths and addresses whole.
    std::string command = std::string("'") + KESTROVA_BIN + "' run --api '" + service_.Origin() +
                          "' --token " + kToken + " --app app --tier sample --git '" + c.address + "'";
    // -e makes script end with the command's own status, -q drops its messages, and /dev/null
    // takes the transcript. The terminal merges the command's two streams, so its errors are
    // looked for in got.out. The GIT_CONFIG_ variables give git one setting without a file: an
    // address that starts with the https one is rewritten to the plain-http server.
    auto got = RunChild({"/usr/bin/script", "-qec", command, "/dev/null"},
                        {{"HOME", home.Path().string()},
                         {"TMPDIR", tmp.string()},
                         {"GIT_CONFIG_NOSYSTEM", "1"},
                         {"GIT_CONFIG_COUNT", "1"},
                         {"GIT_CONFIG_KEY_0", "url." + passwordWall.Origin() + "/app.insteadOf"},
                         {"GIT_CONFIG_VALUE_0", https},
                         {"GIT_SSH_COMMAND", ssh.string()},
                         {"KESTROVA_API", std::nullopt},
                         {"KESTROVA_RUNNER_TOKEN", std::nullopt}});
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    // The leading line feed demands that the error start on a line of its own, not behind the
    // progress text.
    EXPECT_NE(got.out.find("\ngit clone failed: Cloning into '"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(c.gitSays), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("continue connecting"), std::string::npos) << got.out;
    // The clone's working folder must be gone even though the clone failed.
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

// The service is an https origin. With the authority that signed its
// certificate trusted, named as curl's command line reads it, the program
// speaks to it over verified TLS; a certificate that does not check out
// ends the login with its reason, before anything is sent.
class ProgramTLS : public Program {
 protected:
  // The trusted authority through `variable`, and neither variable else.
  Env trusting(const char* variable, const std::string& file) const {
    // Both variables are cleared first, and the chosen one comes after its own cleared entry. An
    // authority set in the tester's shell therefore cannot decide the outcome.
    Env env = {{"CURL_CA_BUNDLE", std::nullopt}, {"SSL_CERT_FILE", std::nullopt},
               {"KESTROVA_API", std::nullopt}, {"KESTROVA_RUNNER_TOKEN", std::nullopt}};
    env.emplace_back(variable, file);
    return env;
  }
  Env trusted() const { return trusting("CURL_CA_BUNDLE", ca.Certificate().string()); }

  // Comes before `ca`, which takes this folder's path as it is constructed.
  TempDir certs;
  testutil::TestCA ca{certs.Path()};
};

TEST_F(ProgramTLS, LoginChecksTheTokenOverVerifiedTLS) {
  LoopbackServer service([](const testutil::Received&) { return testutil::Reply{200, "{}"}; },
                         ca.Issue("service", {"127.0.0.1"}));
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(variable);
    // Removed so that finding it afterwards proves that this round's login saved it.
    fs::remove(config());
    auto got = kestrova({"login", "-api", service.Origin() + "/certify", "-token", "t"},
                        trusting(variable, ca.Certificate().string()));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, tokenFileLine());
    EXPECT_TRUE(fs::exists(config()));
  }
  // One request for each variable: both logins reached the service.
  ASSERT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(service.Requests()[0].path, "/certify/api/runner/whoami");
}

TEST_F(ProgramTLS, LoginRefusesACertificateThatDoesNotCheckOut) {
  // These servers would accept any token, so a failed login can only come from the certificate
  // check.
  const auto ok = [](const testutil::Received&) { return testutil::Reply{200, "{}"}; };
  LoopbackServer selfSigned(ok, ca.SelfSigned("self", {"127.0.0.1"}));
  LoopbackServer wrongHost(ok, ca.Issue("other", {"elsewhere.test"}));
  LoopbackServer signedByTheCA(ok, ca.Issue("service", {"127.0.0.1"}));
  const std::string missing = (certs.Path() / "missing.pem").string();
  struct Case {
    const char* name;
    LoopbackServer* server;
    Env env;
    std::string reason;
  };
  // Each case breaks one thing. The second certificate is signed by the trusted authority but
  // names elsewhere.test; the third is good, but an empty SSL_CERT_FILE names no authority to
  // trust; the fourth names a bundle that does not exist.
  const Case kCases[] = {
      {"self-signed", &selfSigned, trusted(), "SSL certificate problem: self-signed certificate"},
      {"another host's", &wrongHost, trusted(),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"an authority not trusted", &signedByTheCA, trusting("SSL_CERT_FILE", ""),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a bundle that cannot be read", &signedByTheCA, trusting("CURL_CA_BUNDLE", missing),
       "error setting certificate file: " + missing},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = kestrova({"login", "-api", c.server->Origin(), "-token", "t"}, c.env);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "API rejected the token: API unreachable: Get \"" + c.server->Origin() +
                           "/api/runner/whoami\": " + c.reason + "\n");
    EXPECT_EQ(got.out, "");
    EXPECT_FALSE(fs::exists(config()));
    // The handshake fails before the request is written, so the token does not reach a server that
    // was not verified.
    EXPECT_TRUE(c.server->Requests().empty());
  }
}

TEST_F(ProgramTLS, RunPublishesItsChainOverVerifiedTLS) {
  constexpr const char* kToken = "runner-token";
  const testutil::TLSFiles files = ca.Issue("service", {"127.0.0.1"});
  service::Service service({.token = kToken, .certFile = files.cert, .keyFile = files.key});
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(service.Origin().rfind("https://127.0.0.1:", 0), 0u) << service.Origin();
  testutil::TargetServer target(testutil::TargetServer::Always({}));

  // Saves the origin and the token, so the two runs below need neither as flags and differ only in
  // the authority they trust.
  auto login = kestrova({"login", "-api", service.Origin(), "-token", kToken}, trusted());
  ASSERT_EQ(login.status, 0) << login.err;
  auto got = kestrova({"run", "-app", "My App", "-tier", "sample", "-target", target.Origin()},
                      trusted());
  EXPECT_EQ(got.status, 0) << got.err;
  const std::vector<std::string> lines = linesOf(got.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "That held for 5 people in a container on this computer.");
  SortedJson run = NewestRun(service);
  EXPECT_EQ(run["verified"], true) << run;
  EXPECT_EQ(run["verdict"], lines.back());

  // Without the authority the run stops at its first request.
  auto untrusted =
      kestrova({"run", "-app", "My App", "-tier", "sample", "-target", target.Origin()},
               trusting("SSL_CERT_FILE", ""));
  EXPECT_EQ(untrusted.status, 1);
  // Only the reason is looked for, as the text around it is not the point here.
  EXPECT_NE(untrusted.err.find("SSL certificate problem: unable to get local issuer certificate"),
            std::string::npos)
      << untrusted.err;
  EXPECT_EQ(NewestRun(service)["runId"], run["runId"]);  // no new run
  // Still the 20 requests of the first run: the refused one stopped before it touched the target.
  EXPECT_EQ(target.Requests(), 20);
}

}  // namespace
}  // namespace kestrova::cmd
