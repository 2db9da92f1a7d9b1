// The runner token in the desktop's keyring: the built program run as a
// child against a private session bus with a real gnome-keyring, and
// against buses and keyrings that cannot take it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "internal/testutil/child.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/files.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/temp_dir.h"

extern char** environ;

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ChildEnv;
using testutil::ChildResult;
using testutil::LoopbackServer;
using testutil::RunChild;
using testutil::TempDir;

constexpr auto kStartLimit = 20s;  // for a daemon to come up on a busy machine
// The program gives the keyring 1.5 s; the rest is its start and the ping
// to a loopback server, with room for a loaded machine. A hang would run
// to the child's limit.
constexpr auto kLoginLimit = 8s;
// A program that hangs on the keyring is killed here instead of at the
// default limit for children.
constexpr auto kProgramLimit = 30s;

// The programs the tests run, by the names Debian installs them under.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// A daemon of one test, in a process group of its own: the group is killed
// when the object goes and, through the kernel, when the test process dies
// first, so no daemon outlives its test.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const ChildEnv& env, const std::string& input,
         const fs::path& log) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : env)
        if (entry.starts_with(name + "=")) replaced = true;
      if (!replaced) envText.emplace_back(entry);
    }
    for (const auto& [name, value] : env)
      if (value) envText.push_back(name + "=" + *value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test died before the line above
      ::dup2(in[0], 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also from here, so a kill never misses the group
    ::close(in[0]);
    ::close(out);
    // The daemon reads the password to its end: the pipe holds it whole.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(-pid_, sig); }

 private:
  pid_t pid_ = -1;
};

// A session bus of the test's own. Its configuration names no folder of
// activatable services, so nothing starts on it that the test did not.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    testutil::WriteFile(dir_ / "bus.conf",
                        "<busconfig>\n"
                        "  <type>session</type>\n"
                        "  <listen>unix:path=" + socket().string() + "</listen>\n"
                        "  <auth>EXTERNAL</auth>\n"
                        "  <policy context=\"default\">\n"
                        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                        "    <allow eavesdrop=\"true\"/>\n"
                        "    <allow own=\"*\"/>\n"
                        "  </policy>\n"
                        "</busconfig>\n");
    daemon_.emplace(std::vector<std::string>{findProgram("dbus-daemon"), "--nofork",
                                             "--config-file=" + (dir_ / "bus.conf").string()},
                    ChildEnv{}, "", dir_ / "bus.log");
  }
  fs::path socket() const { return dir_ / "bus"; }
  std::string Address() const { return "unix:path=" + socket().string(); }
  const Daemon& Process() const { return *daemon_; }

  // True once the bus answers; false at the limit.
  bool Ready() const {
    return testutil::Eventually([&] { return hasOwner("org.freedesktop.DBus"); }, kStartLimit);
  }
  bool hasOwner(const std::string& name) const {
    ChildResult got = RunChild(
        {findProgram("dbus-send"), "--bus=" + Address(), "--print-reply",
         "--reply-timeout=2000", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return got.status == 0 && got.out.find("boolean true") != std::string::npos;
  }

 private:
  fs::path dir_;
  std::optional<Daemon> daemon_;
};

// gnome-keyring's Secret Service on `bus`, with a login keyring made and
// unlocked by a test password, its files in `dir`.
class PrivateKeyring {
 public:
  PrivateKeyring(const PrivateBus& bus, const fs::path& dir) : bus_(bus), dir_(dir) {
    for (const char* sub : {"home", "run", "data"}) fs::create_directories(dir_ / sub);
    ::chmod((dir_ / "run").c_str(), 0700);
    daemon_.emplace(
        std::vector<std::string>{findProgram("gnome-keyring-daemon"), "--foreground", "--unlock",
                                 "--components=secrets"},
        Env(), "test password", dir_ / "keyring.log");
  }
  bool Ready() const {
    return testutil::Eventually([&] { return bus_.hasOwner("org.freedesktop.secrets"); },
                                kStartLimit);
  }
  const Daemon& Process() const { return *daemon_; }

  // Where the keyring and the tools that ask it keep their files.
  ChildEnv Env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()}};
  }

  // The token kept for the settings folder `settings`, read by another
  // client of the keyring; nullopt when it holds none.
  std::optional<std::string> Lookup(const fs::path& settings) const {
    ChildResult got = RunChild({findProgram("secret-tool"), "lookup", "xdg:schema",
                                "org.kestrova.Runner", "settings", settings.string()},
                               Env());
    if (got.status != 0) return std::nullopt;
    return got.out;
  }

  // Whether the login keyring is locked, as another client sees it.
  bool Locked() const {
    ChildResult got = RunChild(
        {findProgram("dbus-send"), "--bus=" + bus_.Address(), "--print-reply",
         "--reply-timeout=2000", "--dest=org.freedesktop.secrets",
         "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
         "string:org.freedesktop.Secret.Collection", "string:Locked"});
    return got.status == 0 && got.out.find("boolean true") != std::string::npos;
  }

  // Locks the login keyring, as the desktop does when the screen locks.
  bool Lock() const {
    ChildResult got = RunChild(
        {findProgram("dbus-send"), "--bus=" + bus_.Address(), "--print-reply",
         "--reply-timeout=2000", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
         "org.freedesktop.Secret.Service.Lock",
         "array:objpath:/org/freedesktop/secrets/collection/login"});
    return got.status == 0;
  }

 private:
  const PrivateBus& bus_;
  fs::path dir_;
  std::optional<Daemon> daemon_;
};

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
      if (!findProgram(tool).empty()) continue;
      // CI installs them (scripts/setup); a missing one there is a fault.
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")
        FAIL() << tool << " is missing: scripts/setup installs it";
      GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    bus_.emplace(dir_.Path() / "bus");
    ASSERT_TRUE(bus_->Process().Started());
    ASSERT_TRUE(bus_->Ready()) << testutil::ReadFile(dir_.Path() / "bus" / "bus.log");
    keyring_.emplace(*bus_, dir_.Path() / "keyring");
    ASSERT_TRUE(keyring_->Process().Started());
    ASSERT_TRUE(keyring_->Ready()) << testutil::ReadFile(dir_.Path() / "keyring" / "keyring.log");
  }
  // The keyring first: it is a client of the bus.
  void TearDown() override {
    keyring_.reset();
    bus_.reset();
  }

  fs::path settings(const std::string& name = "config") const {
    return dir_.Path() / name / "kestrova";
  }

  // The program with the settings in `name` and the keyring's bus, then
  // `env` on top.
  ChildResult kestrova(std::vector<std::string> args, const std::string& name = "config",
                       ChildEnv env = {}) const {
    args.insert(args.begin(), KESTROVA_BIN);
    ChildEnv all = keyring_->Env();
    all.emplace_back("XDG_CONFIG_HOME", (dir_.Path() / name).string());
    all.emplace_back("KESTROVA_API", std::nullopt);
    all.emplace_back("KESTROVA_RUNNER_TOKEN", std::nullopt);
    all.insert(all.end(), env.begin(), env.end());
    testutil::Child child(args, all, kProgramLimit);
    const int status = child.ReadToEnd();
    return {status, child.Out(), child.Err()};
  }

  // No bus at all: none named, and none where GLib would look for one.
  ChildEnv noBus() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"XDG_RUNTIME_DIR", (dir_.Path() / "keyring" / "run").string()}};
  }

  static std::string fallbackLine(const fs::path& folder) {
    return "The token was saved in the file " + (folder / "token").string() +
           ", readable by this user only, because no desktop keyring answered.\n";
  }

  // Every file under the settings folder that holds `token`.
  std::vector<fs::path> filesHolding(const std::string& name, const std::string& token) const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Path() / name, ec))
      if (e.is_regular_file() && testutil::ReadFile(e.path()).find(token) != std::string::npos)
        found.push_back(e.path());
    return found;
  }

  // The bearer token that `run` sends with the saved settings, seen by a
  // service that refuses it, so the run ends at its first request.
  std::string tokenSentByRun(const std::string& name, const ChildEnv& env = {}) const {
    LoopbackServer refusing(401, "no");
    ChildResult got = kestrova({"run", "-api", refusing.Origin(), "-app", "a", "-target", "x"},
                               name, env);
    EXPECT_EQ(got.status, 1) << got.err;
    auto asked = refusing.Requests();
    if (asked.size() != 1) return "<" + std::to_string(asked.size()) + " requests>";
    return asked[0].Header("authorization");
  }

  TempDir dir_;
  LoopbackServer service_{200, "{}"};
  std::optional<PrivateBus> bus_;
  std::optional<PrivateKeyring> keyring_;
};

TEST_F(Keyring, LoginKeepsEachFoldersTokenInTheKeyringAndRunReadsItBack) {
  const std::pair<std::string, std::string> kFolders[] = {{"one", " token one\n"},
                                                          {"two", "token two"}};
  for (const auto& [name, token] : kFolders) {
    SCOPED_TRACE(name);
    ChildResult got = kestrova({"login", "-api", service_.Origin(), "-token", token}, name);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "Saved. The next run will ping this API before it measures anything.\n");
    EXPECT_EQ(got.err, "");  // the keyring needs no word
    // The flag's value trimmed, as any text from the user.
    EXPECT_EQ(keyring_->Lookup(settings(name)), "token " + name);
    EXPECT_EQ(filesHolding(name, "token " + name), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(settings(name) / "token"));
  }
  // Read back after both saves: neither replaced the other.
  for (const auto& [name, token] : kFolders) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tokenSentByRun(name), "Bearer token " + name);
  }
}

TEST_F(Keyring, SavesMoveTheTokenBetweenTheKeyringAndTheFile) {
  ASSERT_EQ(kestrova({"login", "-api", service_.Origin(), "-token", "first"}).status, 0);
  ASSERT_EQ(keyring_->Lookup(settings()), "first");

  // Without the bus the next save goes to the file, and the file wins over
  // what the keyring still holds, bus or not.
  ChildResult offline = kestrova({"login", "-api", service_.Origin(), "-token", "second"},
                                 "config", noBus());
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.err, fallbackLine(settings()));
  EXPECT_EQ(testutil::ReadFile(settings() / "token"), "second");
  EXPECT_EQ(tokenSentByRun("config"), "Bearer second");
  EXPECT_EQ(tokenSentByRun("config", noBus()), "Bearer second");

  // With the bus again the keyring takes it and the file goes.
  ChildResult online = kestrova({"login", "-api", service_.Origin(), "-token", "third"});
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(online.err, "");
  EXPECT_EQ(keyring_->Lookup(settings()), "third");
  EXPECT_FALSE(fs::exists(settings() / "token"));
  EXPECT_EQ(filesHolding("config", "third"), std::vector<fs::path>{});
  EXPECT_EQ(tokenSentByRun("config"), "Bearer third");
}

// The desktop's bus may end while a run goes on (the session closes); the
// run keeps going to its own end.
TEST_F(Keyring, ARunOutlivesTheBusThatGaveItTheToken) {
  ASSERT_EQ(kestrova({"login", "-api", service_.Origin(), "-token", "kept"}).status, 0);
  // The service ends the bus while the run waits for its answer, and gives
  // GLib time to see the bus go before it answers.
  LoopbackServer service([&](const testutil::Received&) {
    bus_->Process().Signal(SIGKILL);
    std::this_thread::sleep_for(500ms);
    return testutil::Reply{401, "no"};
  });
  ChildResult got = kestrova({"run", "-api", service.Origin(), "-app", "a", "-target", "x"});
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_EQ(got.err, "the API refused this computer: no\n");
  auto asked = service.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("authorization"), "Bearer kept");
}

// A locked keyring is never unlocked to read the token (on a desktop that
// asks the user on every run), and a stopped one costs the run a moment;
// either way the run says why it has no token instead of calling it missing.
TEST_F(Keyring, ARunWithoutItsTokenNamesTheKeyringThatKeepsIt) {
  ASSERT_EQ(kestrova({"login", "-api", service_.Origin(), "-token", "kept"}).status, 0);
  ASSERT_EQ(keyring_->Lookup(settings()), "kept");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string err;
  };
  const Case kCases[] = {
      {"locked", [&] { ASSERT_TRUE(keyring_->Lock()); },
       "the runner token is in a locked keyring: unlock it, or log in again\n"},
      // Last: the keyring is of no use after it.
      {"stopped", [&] { keyring_->Process().Signal(SIGSTOP); },
       "the runner token could not be read: keyring lookup: no answer within 1500 ms\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    LoopbackServer service(200, "{}");
    const auto start = std::chrono::steady_clock::now();
    ChildResult got = kestrova({"run", "-api", service.Origin(), "-app", "a", "-target", "x"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.status, 1);
    // Where the wait ran out matters not: the service or the lookup.
    std::string err = got.err;
    if (const size_t at = err.find("keyring service: "); at != std::string::npos)
      err.replace(at, 17, "keyring lookup: ");
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(service.Requests().size(), 0u);
    EXPECT_LT(took, kLoginLimit);
  }
  keyring_->Process().Signal(SIGCONT);
  EXPECT_TRUE(keyring_->Locked()) << "the run unlocked the keyring";
}

// The desktop window's state is polled often; whether a token is saved is
// learnt from the keyring once, then from the saves, so a stopped keyring
// costs the first look its wait and the others nothing.
TEST_F(Keyring, TheWindowsStateKeepsPaceWithAKeyringThatIsLockedOrStopped) {
  ASSERT_EQ(kestrova({"login", "-api", service_.Origin(), "-token", "kept"}).status, 0);
  ASSERT_TRUE(keyring_->Lock());
  // No browser to open: the window goes on without one.
  const fs::path noBrowser = dir_.Path() / "bin";
  fs::create_directories(noBrowser);

  // The window's state as `poll` GETs it, and how long each took.
  struct Window {
    testutil::Child child;
    std::string origin, query;
  };
  auto open = [&]() {
    ChildEnv env = keyring_->Env();
    env.emplace_back("XDG_CONFIG_HOME", (dir_.Path() / "config").string());
    env.emplace_back("PATH", noBrowser.string());
    std::unique_ptr<Window> w(new Window{testutil::Child({KESTROVA_BIN}, env, kProgramLimit), "", ""});
    const std::string lead = "Kestrova is open at ";
    EXPECT_TRUE(w->child.WaitFor([&] { return w->child.Out().find('\n') != std::string::npos; }))
        << w->child.Err();
    const std::string& out = w->child.Out();
    const size_t end = out.find('\n'), query = out.find("/?key=");
    if (!out.starts_with(lead) || query == std::string::npos || end == std::string::npos)
      ADD_FAILURE() << out;
    else {
      w->origin = out.substr(lead.size(), query - lead.size());
      w->query = out.substr(query + 1, end - query - 1);
    }
    return w;
  };
  using Ms = std::chrono::milliseconds;
  auto poll = [](const Window& w, Ms& took) {
    httplib::Client client(w.origin);
    client.set_read_timeout(std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/api/state?" + w.query);
    took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    return res && res->status == 200 ? res->body : std::string("no answer");
  };

  Ms took{};
  {
    auto locked = open();
    const std::string body = poll(*locked, took);
    EXPECT_NE(body.find(R"("token":true)"), std::string::npos) << body;
    // A form without a token would save the empty one, which removes the
    // saved one (on a desktop, after asking to unlock); the window says
    // why it has none instead.
    httplib::Client client(locked->origin);
    auto login = client.Post("/api/login?" + locked->query, R"({"api":"http://new.test"})",
                             "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 400);
    EXPECT_EQ(login->body, "the runner token is in a locked keyring: unlock it, or log in again\n");
    auto run = client.Post("/api/run?" + locked->query,
                           httplib::MultipartFormDataItems{{"app", "a", "", ""},
                                                           {"git", "https://git.test/a", "", ""}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 400);
    EXPECT_EQ(run->body, login->body);
    EXPECT_NE(poll(*locked, took).find(
                  R"("error":"the runner token is in a locked keyring: unlock it, or log in again")"),
              std::string::npos);
    EXPECT_TRUE(keyring_->Locked()) << "the window unlocked the keyring";
  }

  keyring_->Process().Signal(SIGSTOP);
  auto stopped = open();
  const std::string first = poll(*stopped, took);
  EXPECT_NE(first.find(R"("token":false)"), std::string::npos) << first;  // unanswered
  EXPECT_LT(took, kLoginLimit);
  std::cout << "the first state with the keyring stopped: " << took.count() << " ms\n";
  Ms polls{0}, slowest{0};
  constexpr int kPolls = 10;
  for (int i = 0; i < kPolls; ++i) {
    EXPECT_NE(poll(*stopped, took).find(R"("token":false)"), std::string::npos);
    polls += took;
    slowest = std::max(slowest, took);
  }
  std::cout << "the next " << kPolls << " with it stopped: " << polls.count()
            << " ms in all, the slowest " << slowest.count() << " ms\n";
  // Asking the keyring each time would take its whole wait (1.5 s) for each.
  EXPECT_LT(polls, Ms(1500)) << "the state asked the stopped keyring again";
  keyring_->Process().Signal(SIGCONT);
}

// Each way of not answering leaves the token in the file, says so, and
// costs the login a moment, not a hang. The stopped cases come last: the
// keyring is of no use after them.
TEST_F(Keyring, AKeyringThatDoesNotAnswerLeavesTheTokenInTheFile) {
  TempDir other;
  PrivateBus empty(other.Path() / "empty");  // a bus without any keyring on it
  ASSERT_TRUE(empty.Ready());
  struct Case {
    const char* name;
    std::function<ChildEnv()> prepare;
  };
  const Case kCases[] = {
      {"no bus", [&] { return noBus(); }},
      {"a bus address where nothing listens",
       [&] {
         const std::string nowhere = "unix:path=" + (other.Path() / "none").string();
         return ChildEnv{{"DBUS_SESSION_BUS_ADDRESS", nowhere}};
       }},
      {"a bus address that is not one",
       [] { return ChildEnv{{"DBUS_SESSION_BUS_ADDRESS", "not an address"}}; }},
      {"a bus without the service",
       [&] { return ChildEnv{{"DBUS_SESSION_BUS_ADDRESS", empty.Address()}}; }},
      {"a locked keyring",
       [&] {
         EXPECT_TRUE(keyring_->Lock());
         return ChildEnv{};
       }},
      {"a keyring that is stopped",
       [&] {
         keyring_->Process().Signal(SIGSTOP);
         return ChildEnv{};
       }},
      {"a bus that is stopped",
       [&] {
         bus_->Process().Signal(SIGSTOP);
         return ChildEnv{};
       }},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(++n), token = "token " + name;
    const ChildEnv env = c.prepare();
    const auto start = std::chrono::steady_clock::now();
    ChildResult got = kestrova({"login", "-api", service_.Origin(), "-token", token}, name, env);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, fallbackLine(settings(name)));
    EXPECT_EQ(got.out.find(token), std::string::npos);
    EXPECT_EQ(testutil::ReadFile(settings(name) / "token"), token);
    struct stat st{};
    ASSERT_EQ(::stat((settings(name) / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LT(took, kLoginLimit)
        << "the login waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(tokenSentByRun(name, env), "Bearer " + token);
  }
  // A stopped daemon takes SIGKILL as it is; SIGCONT lets the logs flush.
  keyring_->Process().Signal(SIGCONT);
  bus_->Process().Signal(SIGCONT);
}

}  // namespace
}  // namespace kestrova::cmd
