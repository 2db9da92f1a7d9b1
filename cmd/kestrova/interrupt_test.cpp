// A run stopped by the console's signals, as a user stops it: the program as
// a child process, the signal sent while the run waits in each of its long
// steps, and then a look at what is left: containers, work directories,
// upload copies and processes.
//
// This test process adopts the orphans of its children (a child subreaper),
// so a git or docker command that outlived the program shows up here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/service/server.h"
#include "internal/testutil/child.h"
#include "internal/testutil/service_runs.h"
#include "internal/testutil/files.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/target_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;
using Clock = std::chrono::steady_clock;
using Env = testutil::ChildEnv;
using testutil::Child;

constexpr const char* kToken = "interrupt-token";
constexpr const char* kStopped = "The test was stopped. The container and the local copy were removed.";
constexpr const char* kContainerLine =
    "Starting a local container. Nothing from the project is sent to Kestrova.";
// How long any one wait of these tests may take before it fails.
constexpr auto kDeadline = 60s;

// The processes that this test process has adopted and that still run,
// after giving those that were killed a moment to be reaped. Any left are
// killed, so one failing case does not spoil the next.
std::vector<std::string> leftProcesses() {
  std::vector<std::string> left;
  const auto until = Clock::now() + 5s;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    left.clear();
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream status(ReadFile(e.path() / "status"));
      std::string comm, state;
      long ppid = -1;
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Name:")) comm = line.substr(6);
        if (line.starts_with("State:")) state = line.substr(7, 1);
        if (line.starts_with("PPid:")) ppid = std::strtol(line.c_str() + 5, nullptr, 10);
      }
      if (ppid == ::getpid() && state != "Z") {
        left.push_back(comm + " (" + name + ")");
        pids.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    if (left.empty() || Clock::now() >= until) {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      return left;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// A TCP listener on loopback that accepts and never answers: an https git
// host whose handshake never comes.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        accepted_.push_back(c);
        ++connections_;
      }
    });
  }
  ~SilentHost() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::vector<int> accepted_;  // the listener's thread only
  std::thread thread_;
};

// A published run's count of records and whether it was finished; -1 and
// false when the service has no run at all.
int64_t records(const SortedJson& run) { return run.is_object() ? run.value("records", int64_t{-1}) : -1; }
bool finished(const SortedJson& run) { return run.is_object() && run.value("finished", false); }

class Interrupt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    fs::create_directories(tmp());
    fs::create_directories(home());
    testutil::WriteZip(zip(), {{"index.html", "<p>hello</p>\n"}});
  }

  fs::path tmp() const { return dir_.Path() / "tmp"; }
  fs::path home() const { return dir_.Path() / "home"; }
  fs::path zip() const { return dir_.Path() / "app.zip"; }
  fs::path calls() const { return dir_.Path() / "docker-calls"; }

  // The environment of a child: its own home and temporary directory, no
  // proxy, and the stand-in docker first on the search path unless the real
  // engine is wanted.
  Env env(bool standIn = true) const {
    const char* path = std::getenv("PATH");
    Env e = {{"HOME", home().string()},
             {"XDG_CONFIG_HOME", (home() / ".config").string()},
             {"TMPDIR", tmp().string()},
             {"KESTROVA_API", std::nullopt},
             {"KESTROVA_RUNNER_TOKEN", std::nullopt},
             {"http_proxy", std::nullopt},
             {"https_proxy", std::nullopt},
             {"HTTPS_PROXY", std::nullopt},
             {"ALL_PROXY", std::nullopt},
             {"FAKE_DOCKER_CALLS", calls().string()}};
    if (standIn)
      e.emplace_back("PATH", std::string(KESTROVA_LOCALRUN_DIR) + "/testdata:" + (path ? path : ""));
    return e;
  }

  std::vector<std::string> runArgs(std::vector<std::string> source) const {
    std::vector<std::string> argv = {KESTROVA_BIN, "run", "--api", service_.Origin(), "--token",
                                     kToken, "--app", "app", "--tier", "sample"};
    argv.insert(argv.end(), source.begin(), source.end());
    return argv;
  }

  // What is left in the child's temporary directory.
  std::vector<std::string> leftFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path().filename().string());
    return out;
  }

  std::vector<std::string> dockerCalls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(calls()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  SortedJson newestRun() { return testutil::NewestRun(service_); }

  testutil::TempDir dir_;
  service::Service service_{service::Options{.token = kToken}};
};

// Each long step of a zip or git run, stopped by each console signal: the
// outside command under way is killed with everything it started, the
// container (when one was asked for) is removed after it, the work directory
// is gone, nothing more reaches the service, and the status tells the signal.
TEST_F(Interrupt, SignalInEachStepLeavesNothingBehind) {
  SilentHost gitHost;
  testutil::TargetServer slowApp(testutil::TargetServer::Always({.delayMs = 1500}));
  struct Case {
    const char* name;
    std::vector<std::string> source;
    Env env;
    std::function<bool(const std::vector<std::string>& calls)> underWay;
    int sig, status;
    bool container;  // a container was asked for, so it must be removed
  };
  auto called = [](const char* prefix) {
    return [prefix](const std::vector<std::string>& calls) {
      for (const std::string& c : calls)
        if (c.starts_with(prefix)) return true;
      return false;
    };
  };
  const std::string git = "https://127.0.0.1:" + std::to_string(gitHost.Port()) + "/app.git";
  const Case cases[] = {
      {"clone", {"--git", git}, {}, [&](auto&) { return gitHost.Connections() > 0; }, SIGINT, 130, false},
      {"container start", {"--zip", zip().string()}, {{"FAKE_DOCKER_HANG", "run"}}, called("run\t"),
       SIGTERM, 143, true},
      {"boot script", {"--zip", zip().string()}, {{"FAKE_DOCKER_HANG", "boot"}}, called("exec\t"),
       SIGINT, 130, true},
      {"console closed in the boot script", {"--zip", zip().string()}, {{"FAKE_DOCKER_HANG", "boot"}},
       called("exec\t"), SIGHUP, 129, true},
      {"crowd",
       {"--zip", zip().string()},
       {{"FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(slowApp.Port()) + "\\n"}},
       [&](auto&) { return slowApp.Requests() > 0; },
       SIGTERM, 143, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls());
    Env e = env();
    e.insert(e.end(), c.env.begin(), c.env.end());
    Child child(runArgs(c.source), e, kDeadline);
    ASSERT_TRUE(child.WaitFor([&] { return c.underWay(dockerCalls()); })) << child.Out() << child.Err();
    const SortedJson before = newestRun();
    child.Signal(c.sig);
    EXPECT_EQ(child.Wait(), c.status) << child.Out() << child.Err();
    EXPECT_NE(child.Err().find(kStopped), std::string::npos) << child.Err();

    EXPECT_EQ(leftProcesses(), std::vector<std::string>{});
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
    const std::vector<std::string> calls = dockerCalls();
    if (c.container) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), "rm\t-f\tkestrova-local-" + std::to_string(child.Pid()));
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{});
    }
    // Nothing was sent after the signal: the run has what it had then.
    const SortedJson after = newestRun();
    EXPECT_EQ(records(after), records(before)) << after.dump();
    EXPECT_FALSE(finished(after)) << after.dump();
  }
}

// Each request to the service held by it (a stalled proxy, a service under
// load), and the run stopped by a console signal meanwhile: the request
// ends at once rather than at its 30-second limit, the container and the
// work directory go, and nothing more is sent.
TEST_F(Interrupt, SignalDuringAHeldServiceRequestEndsItAtOnce) {
  constexpr auto kHeld = 25s;  // below the client's own limit of 30 s
  std::atomic<bool> released{false};
  std::mutex mu;
  std::vector<std::string> paths;  // what the service has been asked, in order
  std::string held;                // the route it holds
  testutil::LoopbackServer service([&](const testutil::Received& r) {
    bool hold = false;
    {
      std::lock_guard lock(mu);
      paths.push_back(r.path);
      hold = !held.empty() && r.path.ends_with(held);
    }
    for (auto until = Clock::now() + kHeld; hold && !released && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    if (r.path.ends_with("/api/apps")) return testutil::Reply{200, R"({"ok":true,"slug":"app"})"};
    if (r.path.ends_with("/api/sessions"))
      return testutil::Reply{200, R"({"ok":true,"token":"s-1","nonce":"n-1","runId":"r-1"})"};
    return testutil::Reply{200, R"({"ok":true})"};
  });
  // Lets the held handlers go before the server waits for them.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{released};

  struct Case {
    const char* route;
    int sig, status;
    bool container;  // the container was up when the request was made
  };
  const Case cases[] = {
      {"/api/runner/whoami", SIGTERM, 143, false},
      {"/api/apps", SIGINT, 130, true},
      {"/api/sessions", SIGHUP, 129, true},
      {"/api/telemetry", SIGTERM, 143, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    fs::remove(calls());
    {
      std::lock_guard lock(mu);
      paths.clear();
      held = c.route;
    }
    auto asked = [&] {
      std::lock_guard lock(mu);
      return paths.size();
    };
    std::vector<std::string> argv = runArgs({"--zip", zip().string()});
    argv[3] = service.Origin();
    Child child(argv, env(), kDeadline);
    ASSERT_TRUE(child.WaitFor([&] {
      std::lock_guard lock(mu);
      return !paths.empty() && paths.back().ends_with(c.route);
    })) << child.Out() << child.Err();
    const size_t before = asked();
    std::this_thread::sleep_for(200ms);  // into the wait for the reply
    const auto signalled = Clock::now();
    child.Signal(c.sig);
    EXPECT_EQ(child.Wait(), c.status) << child.Out() << child.Err();
    // Well before the held reply, however loaded the machine; unanswered,
    // the run waited the whole time.
    const auto took = Clock::now() - signalled;
    EXPECT_LT(took, kHeld / 5) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_NE(child.Err().find(kStopped), std::string::npos) << child.Err();

    EXPECT_EQ(leftProcesses(), std::vector<std::string>{});
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
    const std::vector<std::string> calls = dockerCalls();
    if (c.container) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), "rm\t-f\tkestrova-local-" + std::to_string(child.Pid()));
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{});
    }
    EXPECT_EQ(asked(), before) << "a request went out after the signal";
  }
}

// A zip of many small files, as a project of many packages makes one,
// every hundredth of them an env file that names a secret.
std::vector<testutil::ZipEntry> manyFiles(int count) {
  std::vector<testutil::ZipEntry> entries;
  for (int i = 0; i < count; ++i) {
    const std::string dir = "packages/p" + std::to_string(i / 500) + "/";
    if (i % 100 == 0)
      entries.push_back({dir + ".env." + std::to_string(i), "API_KEY=k" + std::to_string(i) + "\n"});
    else
      entries.push_back({dir + "f" + std::to_string(i) + ".js", "module.exports = " + std::to_string(i) + ";\n"});
  }
  return entries;
}

// How long after `from` the line `line` has appeared in what `child` wrote;
// nullopt when it did not within the child's limit.
std::optional<Clock::duration> lineAfter(Child& child, const std::string& line, Clock::time_point from) {
  if (!child.WaitFor([&] { return child.Out().find(line + "\n") != std::string::npos; })) return std::nullopt;
  return Clock::now() - from;
}

// A large zip stopped while it is unpacked and while it is read: the step
// ends at once (the unpacking before its next entry, the scan before its
// next file), no finding is printed after the signal, no container is
// asked for, and the work directory goes.
TEST_F(Interrupt, SignalWhileUnpackingOrScanningEndsTheStep) {
  const fs::path big = dir_.Path() / "big.zip";
  testutil::WriteZip(big, manyFiles(40'000));
  constexpr const char* kUnpacking = "Reading the zip on this computer. It is not uploaded.";
  constexpr const char* kScanning = "Reading the files on this computer.";
  std::vector<std::string> argv = runArgs({"--zip", big.string()});
  argv[9] = "full";

  // How long this machine takes, now, to unpack it all: what a run that
  // does not listen for the stop would still wait. The run also shows that
  // the scan prints findings when it is left to end.
  Clock::duration unpacking{};
  {
    Child child(argv, env(), kDeadline);
    const auto start = Clock::now();
    auto unpackFrom = lineAfter(child, kUnpacking, start);
    auto scanFrom = lineAfter(child, kScanning, start);
    auto scanTo = lineAfter(child, "Secret in a shipped env file. fail", start);
    ASSERT_TRUE(unpackFrom && scanFrom && scanTo) << child.Out() << child.Err();
    unpacking = *scanFrom - *unpackFrom;
    EXPECT_EQ(child.Wait(), 0) << child.Err();
    ASSERT_EQ(leftFiles(), std::vector<std::string>{});
  }

  auto workFilled = [&] {
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("kestrova-src-") &&
          fs::exists(e.path() / "packages"))
        return true;
    return false;
  };
  struct Case {
    const char* name;
    std::function<bool(const Child&)> underWay;
    int sig, status;
  };
  const Case cases[] = {
      {"unpacking", [&](const Child&) { return workFilled(); }, SIGINT, 130},
      {"console closed while unpacking", [&](const Child&) { return workFilled(); }, SIGHUP, 129},
      {"scan",
       [&](const Child& c) { return c.Out().find(std::string(kScanning) + "\n") != std::string::npos; },
       SIGTERM, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls());
    Child child(argv, env(), kDeadline);
    ASSERT_TRUE(child.WaitFor([&] { return c.underWay(child); })) << child.Out() << child.Err();
    const auto signalled = Clock::now();
    child.Signal(c.sig);
    EXPECT_EQ(child.Wait(), c.status) << child.Out() << child.Err();
    const auto took = Clock::now() - signalled;
    const std::string out = child.Out();
    EXPECT_NE(child.Err().find(kStopped), std::string::npos) << child.Err();
    EXPECT_EQ(out.find("Secret in a shipped env file"), std::string::npos) << out;
    EXPECT_EQ(out.find(kContainerLine), std::string::npos) << out;
    if (std::string_view(c.name) != "scan") {
      EXPECT_EQ(out.find(kScanning), std::string::npos) << out;
      // Well before the unpacking would have ended. (A stopped scan then
      // removes the whole unpacked tree, which takes about as long as the
      // scan of it, so its time says little; the findings that it no
      // longer prints say more.)
      EXPECT_LT(took, unpacking / 2) << std::chrono::duration<double>(took).count() << " s of "
                                     << std::chrono::duration<double>(unpacking).count() << " s";
    }
    EXPECT_EQ(leftProcesses(), std::vector<std::string>{});
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
    EXPECT_EQ(dockerCalls(), std::vector<std::string>{});
  }
}

// A cloned project whose many env files are links to one large file: each
// link no longer reads and matches that file again, and the scan of them
// ends at the signal all the same.
TEST_F(Interrupt, SignalWhileScanningManyLinksToOneFileEndsAtOnce) {
  constexpr int kLinks = 20'000;
  const fs::path repo = dir_.Path() / "linked";
  fs::create_directories(repo);
  std::string shared = "API_KEY=k\n";
  while (shared.size() < (size_t{1} << 20) - 64) shared += "# a comment line that names no secret at all\n";
  testutil::WriteFile(repo / "shared.env", shared);
  for (int i = 0; i < kLinks; ++i) fs::create_symlink("shared.env", repo / (".env." + std::to_string(i)));
  const std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(testutil::RunChild({"/bin/sh", "-c",
                                git + "init -q && " + git + "add -A && " + git +
                                    "-c user.name=t -c user.email=t@example.invalid commit -qm linked"})
                .status,
            0);
  const std::string address = "https://git.example.invalid/linked.git";
  std::vector<std::string> argv = runArgs({"--git", address});
  argv[9] = "full";
  Env e = env();
  e.insert(e.end(), {{"GIT_CONFIG_COUNT", "1"},
                     {"GIT_CONFIG_KEY_0", "url.file://" + repo.string() + ".insteadOf"},
                     {"GIT_CONFIG_VALUE_0", address}});
  Child child(argv, e, kDeadline);
  ASSERT_TRUE(child.WaitFor([&] {
    return child.Out().find("Reading the files on this computer.\n") != std::string::npos;
  })) << child.Out() << child.Err();
  const auto signalled = Clock::now();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 130) << child.Out() << child.Err();
  const auto took = Clock::now() - signalled;
  EXPECT_NE(child.Err().find(kStopped), std::string::npos) << child.Err();
  EXPECT_EQ(leftProcesses(), std::vector<std::string>{});
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});

  // What the stopped run still had to do was to remove its clone, a tree
  // like this one; on a loaded machine that takes seconds of its own. Read
  // again for each link, the target took half a millisecond a link more
  // (10 s for them all on a quiet machine), which no margin here covers.
  const auto removing = Clock::now();
  fs::remove_all(repo);
  const auto removal = Clock::now() - removing;
  EXPECT_LT(took, 3 * removal + 1s) << std::chrono::duration<double>(took).count() << " s, "
                                    << std::chrono::duration<double>(removal).count()
                                    << " s to remove the same tree";
}

// `kestrova run ... | head -3`: the reader goes away, the writes fail, and
// the run still ends as it would, with its clean-up.
TEST_F(Interrupt, ClosedOutputPipeDoesNotEndTheRun) {
  // Slow enough that the step's line is written after the reader has gone.
  testutil::TargetServer app(testutil::TargetServer::Always({.delayMs = 300}));
  Env e = env();
  e.emplace_back("FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(app.Port()) + "\\n");
  Child child(runArgs({"--zip", zip().string()}), e, kDeadline);
  ASSERT_TRUE(child.WaitFor([&] { return child.Out().find('\n') != std::string::npos; })) << child.Err();
  child.CloseOut();
  EXPECT_EQ(child.Wait(), 0) << child.Err();
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  const std::vector<std::string> calls = dockerCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "rm\t-f\tkestrova-local-" + std::to_string(child.Pid()));
  EXPECT_TRUE(finished(newestRun()));
}

// The desktop window stopped while its test waits for the boot script: the
// test is stopped through its clean-up, the upload copy goes too, and the
// window ends with the signal's status.
TEST_F(Interrupt, DesktopWindowStoppedDuringItsTestLeavesNothingBehind) {
  Env e = env();
  e.emplace_back("FAKE_DOCKER_HANG", "boot");
  Child child({KESTROVA_BIN}, e, kDeadline);
  const std::string opened = "Kestrova is open at ";
  ASSERT_TRUE(child.WaitFor([&] { return child.Out().find('\n', child.Out().find(opened)) != std::string::npos; }))
      << child.Out() << child.Err();
  // The address as printed, with whatever query it carries, which every
  // request repeats.
  const size_t at = child.Out().find(opened) + opened.size();
  const std::string address = child.Out().substr(at, child.Out().find('\n', at) - at);
  const size_t portAt = address.find(':', address.find("127.0.0.1")) + 1;
  const int port = std::atoi(address.c_str() + portAt);
  const size_t q = address.find('?');
  const std::string query = q == std::string::npos ? "" : address.substr(q);

  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30, 0);
  const httplib::MultipartFormDataItems form = {
      {"api", service_.Origin(), "", ""},
      {"token", kToken, "", ""},
      {"app", "app", "", ""},
      {"tier", "sample", "", ""},
      {"zip", ReadFile(zip()), "app.zip", "application/zip"},
  };
  auto res = http.Post("/api/run" + query, form);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(child.WaitFor([&] {
    for (const std::string& c : dockerCalls())
      if (c.starts_with("exec\t")) return true;
    return false;
  })) << child.Out() << child.Err();
  bool copied = false;
  for (const std::string& name : leftFiles()) copied = copied || name.starts_with("kestrova-upload-");
  EXPECT_TRUE(copied) << "the test should be running from its upload copy";

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 143) << child.Out() << child.Err();
  EXPECT_EQ(leftProcesses(), std::vector<std::string>{});
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  const std::vector<std::string> calls = dockerCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "rm\t-f\tkestrova-local-" + std::to_string(child.Pid()));
}

// A window that is killed cannot remove the file it opened the browser
// with; the next window removes it, and only the files of windows that no
// longer run.
TEST_F(Interrupt, LaunchFileOfAKilledWindowGoesAtTheNextStart) {
  const std::string opened = "Kestrova is open at ";
  auto launchFiles = [&] {
    std::vector<std::string> out;
    for (const std::string& name : leftFiles())
      if (name.starts_with("kestrova-open-")) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The launch file of the window with this process id, if there is one.
  auto ownFile = [&](int pid) {
    for (const std::string& name : launchFiles())
      if (name.starts_with("kestrova-open-" + std::to_string(pid) + "-")) return name;
    return std::string();
  };
  // One of a process that runs (this test), and a name without an id.
  const std::string running = "kestrova-open-" + std::to_string(::getpid()) + "-abc.html";
  const std::string other = "kestrova-open-notes.html";
  std::ofstream(tmp() / running) << "x";
  std::ofstream(tmp() / other) << "x";

  Child first({KESTROVA_BIN}, env(), kDeadline);
  ASSERT_TRUE(first.WaitFor([&] { return first.Out().find(opened) != std::string::npos; }))
      << first.Out() << first.Err();
  const std::string left = ownFile(first.Pid());
  ASSERT_FALSE(left.empty()) << ::testing::PrintToString(launchFiles());
  first.Signal(SIGKILL);
  first.Wait();
  ASSERT_TRUE(fs::exists(tmp() / left)) << "the killed window removed its file";

  Child second({KESTROVA_BIN}, env(), kDeadline);
  ASSERT_TRUE(second.WaitFor([&] { return second.Out().find(opened) != std::string::npos; }))
      << second.Out() << second.Err();
  const std::string own = ownFile(second.Pid());
  ASSERT_FALSE(own.empty()) << ::testing::PrintToString(launchFiles());
  std::vector<std::string> want = {own, running, other};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(launchFiles(), want);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 143) << second.Out() << second.Err();
  EXPECT_EQ(launchFiles(), (std::vector<std::string>{running, other}));
  fs::remove(tmp() / running);
  fs::remove(tmp() / other);
}

// With the real engine (KESTROVA_TEST_DOCKER=1): Ctrl+C while the boot
// script waits for an app that takes its time leaves no container.
TEST_F(Interrupt, CtrlCDuringTheBootLeavesNoContainerInTheEngine) {
  const char* docker = std::getenv("KESTROVA_TEST_DOCKER");
  if (docker == nullptr || std::string(docker) != "1")
    GTEST_SKIP() << "needs a Docker engine: scripts/test starts one and sets KESTROVA_TEST_DOCKER=1";
  testutil::WriteZip(zip(), {{"app.py", "import time\ntime.sleep(600)\n"}});  // never listens
  Child child(runArgs({"--zip", zip().string()}), env(/*standIn=*/false), kDeadline);
  ASSERT_TRUE(child.WaitFor([&] {
    return child.Out().find("Installing what the app needs inside the container.") != std::string::npos;
  })) << child.Out() << child.Err();
  std::this_thread::sleep_for(1s);  // into the script, past the exec's start
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 130) << child.Out() << child.Err();
  EXPECT_EQ(leftProcesses(), std::vector<std::string>{});
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  const std::string name = "kestrova-local-" + std::to_string(child.Pid());
  auto ps = testutil::RunChild({"/bin/sh", "-c", "docker ps -a --filter name=" + name + " --format '{{.Names}}'"});
  EXPECT_EQ(ps.status, 0) << ps.err;
  EXPECT_EQ(ps.out, "");
}

}  // namespace
}  // namespace kestrova::cmd
