// Tests of the platform seam against the real system: files, tokens, outside
// commands and their limits, stops and descriptors.
#include "internal/platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/testutil/eventually.h"
#include "internal/testutil/files.h"
#include "internal/testutil/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with all in it at its end.
class Scratch {
 public:
  fs::path dir;

  Scratch() { make(); }
  ~Scratch() { fs::remove_all(dir); }

 private:
  void make() {  // a constructor cannot hold a fatal assertion
    std::string tmpl = (fs::temp_directory_path() / "kestrova-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
};

// Without a session bus there is no keyring to ask: the file is the store.

// The token that LoadToken read; nullopt when it read none.
std::optional<std::string> loadedToken(const fs::path& dir) {
  FoundToken found = LoadToken(dir);
  if (found.state != FoundToken::State::Read) return std::nullopt;
  return found.token;
}

TEST(StoreToken, IsOwnerOnlyAndEmptyRemoves) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.string());
  EXPECT_EQ(loadedToken(dir), std::nullopt);
  auto stored = StoreToken(dir, " a token ");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->store, TokenStore::OwnerOnlyFile);
  EXPECT_EQ(stored->file, dir / "token");
  EXPECT_EQ(loadedToken(dir), " a token ");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto removed = StoreToken(dir, "");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->store, TokenStore::None);
  EXPECT_EQ(loadedToken(dir), std::nullopt);
  EXPECT_TRUE(StoreToken(dir, ""));  // nothing to remove is fine
}

TEST(WriteFileAtomic, LeavesNoTemporaryBehind) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "one"));
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "two"));
  std::ifstream in(dir / "f");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto failed = WriteFileAtomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find((dir / "missing" / "f").string()), std::string::npos);
}

TEST(CaptureOutput, GivesStdoutOnlyOnSuccess) {
  EXPECT_EQ(CaptureOutput("sh", {"-c", "echo out; echo err >&2"}), "out\n");
  EXPECT_EQ(CaptureOutput("sh", {"-c", "echo out; exit 3"}), std::nullopt);
  EXPECT_EQ(CaptureOutput("kestrova-no-such-program", {}), std::nullopt);
}

// platform::Run, not the Run of the test class, in the tests below.
using std::chrono::milliseconds;

// A limit that ends a test which would otherwise hang; never reached when
// the code works.
constexpr milliseconds kTestLimit{20'000};

TEST(Run, CollectsBothOutputsInTheOrderWritten) {
  Ran ran = platform::Run("sh", {"-c", "echo one; echo two >&2; echo three; echo four >&2"},
                {.limit = kTestLimit});
  ASSERT_TRUE(ran.status) << ran.status.error().Text();
  EXPECT_EQ(ran.output, "one\ntwo\nthree\nfour\n");
}

TEST(Run, WithoutStderrCollectsStandardOutputOnly) {
  Ran ran = platform::Run("sh", {"-c", "echo out; echo err >&2"}, {.limit = kTestLimit, .withStderr = false});
  ASSERT_TRUE(ran.status);
  EXPECT_EQ(ran.output, "out\n");
}

TEST(Run, ReportsHowTheCommandEnded) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  } cases[] = {
      {{"-c", "exit 0"}, ""},
      {{"-c", "echo partial; exit 128"}, "exit status 128"},
      {{"-c", "kill -TERM $$"}, "killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Ran ran = platform::Run("sh", c.args, {.limit = kTestLimit});
    if (c.error.empty()) {
      EXPECT_TRUE(ran.status);
    } else {
      ASSERT_FALSE(ran.status);
      EXPECT_EQ(ran.status.error().Text(), c.error);
      EXPECT_EQ(ran.status.error().Kind(), ErrorKind::Plain);
    }
  }
  EXPECT_EQ(platform::Run("sh", {"-c", "echo partial; exit 1"}).output, "partial\n");
}

TEST(Run, ProgramNotOnTheSearchPath) {
  Ran ran = platform::Run("kestrova-no-such-program", {});
  ASSERT_FALSE(ran.status);
  EXPECT_EQ(ran.status.error().Text(), "kestrova-no-such-program: not found on the search path");
  EXPECT_EQ(ran.status.error().Kind(), ErrorKind::NotFound);
  EXPECT_TRUE(OnSearchPath("sh"));
  EXPECT_FALSE(OnSearchPath("kestrova-no-such-program"));
  EXPECT_FALSE(OnSearchPath(""));
}

TEST(Run, StandardInputIsEmpty) {
  Ran ran = platform::Run("sh", {"-c", "cat; echo end"}, {.limit = kTestLimit});
  ASSERT_TRUE(ran.status);
  EXPECT_EQ(ran.output, "end\n");
}

// The added variables are set once each, over ours of the same name; the
// rest of our environment reaches the command unchanged.
TEST(Run, ExtraEnvironmentGoesOnTopOfOurs) {
  ASSERT_EQ(::setenv("KESTROVA_T_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("KESTROVA_T_REPLACED", "ours", 1), 0);
  Ran ran = platform::Run(
      "sh", {"-c", "printf '%s|%s|%s|' \"$KESTROVA_T_KEPT\" \"$KESTROVA_T_REPLACED\" \"$KESTROVA_T_ADDED\";"
                   " env | grep -c '^KESTROVA_T_REPLACED='"},
      {.limit = kTestLimit, .extraEnv = {{"KESTROVA_T_REPLACED", "theirs"}, {"KESTROVA_T_ADDED", "a=b"}}});
  ::unsetenv("KESTROVA_T_KEPT");
  ::unsetenv("KESTROVA_T_REPLACED");
  ASSERT_TRUE(ran.status) << ran.output;
  EXPECT_EQ(ran.output, "kept|theirs|a=b|1\n");
  EXPECT_EQ(std::getenv("KESTROVA_T_ADDED"), nullptr);  // set for the command only
}

TEST(Run, KeepsTheLastPartOfALargeOutput) {
  Ran ran = platform::Run("sh", {"-c", "head -c 9000000 /dev/zero; echo END"}, {.limit = kTestLimit});
  ASSERT_TRUE(ran.status);
  EXPECT_EQ(ran.output.size(), size_t{4} << 20);
  EXPECT_TRUE(ran.output.ends_with(std::string(10, '\0') + "END\n"));
}

TEST(Run, ChildInheritsOnlyTheStandardDescriptors) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  // Descriptors without close-on-exec, as a library might leave them.
  int file = ::open(dir.c_str(), O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::dup2(file, 40), 40);
  // The shell's built-in test looks at the shell's own descriptors without
  // opening one (a glob over /proc/$$/fd would list its own).
  Ran ran = platform::Run(
      "sh", {"-c", "n=0; while [ $n -lt 64 ]; do [ -e /proc/$$/fd/$n ] && echo $n; n=$((n+1)); done"},
      {.limit = kTestLimit});
  ::close(40);
  ::close(file);
  ::close(sock);
  ASSERT_TRUE(ran.status) << ran.status.error().Text();
  EXPECT_EQ(ran.output, "0\n1\n2\n");
}

// Whether `pid` is gone: no process, or one that only waits to be reaped.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string text = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

bool goneWithin(pid_t pid, milliseconds wait) {
  return testutil::Eventually([&] { return gone(pid); }, wait);
}

pid_t readPid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(Run, LimitKillsTheCommandAndWhatItStarted) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const fs::path pidFile = dir / "pid";
  // The grandchild holds the output open, so only the kill ends the run.
  Ran ran = platform::Run("sh", {"-c", "echo started; sleep 60 & echo $! > " + pidFile.string() + "; wait"},
                {.limit = milliseconds(300)});
  ASSERT_FALSE(ran.status);
  EXPECT_EQ(ran.status.error().Kind(), ErrorKind::Timeout);
  EXPECT_EQ(ran.status.error().Text(), "killed after 300 ms");
  EXPECT_EQ(ran.output, "started\n");
  pid_t grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(goneWithin(grandchild, milliseconds(5000)));
}

TEST(Run, LimitReturnsAlthoughAnEscapedProcessHoldsTheOutput) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const fs::path pidFile = dir / "pid";
  // setsid leaves the group the kill reaches; its sleep keeps the output open.
  Ran ran = platform::Run("sh", {"-c", "setsid sleep 30 & echo $! > " + pidFile.string() + "; sleep 30"},
                {.limit = milliseconds(1000)});
  pid_t escaped = readPid(pidFile);
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_FALSE(ran.status);
  EXPECT_EQ(ran.status.error().Text(), "killed after 1 s");
}

TEST(Run, LimitAlsoHoldsForACommandThatClosedItsOutput) {
  Ran ran = platform::Run("sh", {"-c", "exec >/dev/null 2>&1; sleep 30"}, {.limit = milliseconds(300)});
  ASSERT_FALSE(ran.status);
  EXPECT_EQ(ran.status.error().Kind(), ErrorKind::Timeout);
}

// Without a terminal the command leads a session of its own (its session
// id is its pid), so it has no controlling terminal to ask on; the limit
// still kills it with everything it started.
TEST(Run, NoTerminalRunsInASessionOfItsOwn) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  for (bool noTerminal : {false, true}) {
    SCOPED_TRACE(noTerminal ? "no terminal" : "default");
    const fs::path pidFile = dir / "pid";
    Ran ran = platform::Run(
        "sh",
        {"-c", "set -- $(cat /proc/$$/stat); [ \"$6\" = $$ ] && echo leader || echo member;"
               " sleep 60 & echo $! > " + pidFile.string() + "; wait"},
        {.limit = milliseconds(500), .noTerminal = noTerminal});
    ASSERT_FALSE(ran.status);
    EXPECT_EQ(ran.status.error().Kind(), ErrorKind::Timeout);
    EXPECT_EQ(ran.output, noTerminal ? "leader\n" : "member\n");
    pid_t grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(goneWithin(grandchild, milliseconds(5000)));
  }
}

// The stop request reaches the command at once, whatever it is doing, and
// its whole group goes with it.
TEST(Run, StopRequestKillsTheCommandAndWhatItStartedAtOnce) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  struct Case {
    const char* name;
    std::string script;  // writes the pid of a process it started to $1
  };
  const Case cases[] = {
      {"output open", "sleep 60 & echo $! > \"$1\"; wait"},
      {"output closed", "exec >/dev/null 2>&1; sleep 60 & echo $! > \"$1\"; wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pidFile = dir / ("pid-" + std::to_string(&c - cases));
    StopRequest stop;
    std::thread requester([&] {
      // Once the command is surely under way; the limit of the run below
      // makes this a failure rather than a hang if it never is.
      for (int i = 0; i < 1000 && readPid(pidFile) <= 0; ++i) std::this_thread::sleep_for(milliseconds(10));
      stop.Request(130);
    });
    Ran ran = platform::Run("sh", {"-c", c.script, "sh", pidFile.string()},
                            {.limit = std::chrono::seconds(60), .stop = &stop});
    requester.join();
    ASSERT_FALSE(ran.status);
    EXPECT_EQ(ran.status.error().Text(), "stopped");
    pid_t grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(goneWithin(grandchild, milliseconds(5000)));
  }
}

TEST(Run, CommandAfterTheStopRequestIsNotStarted) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  StopRequest stop;
  stop.Request();
  const fs::path marker = dir / "ran";
  Ran ran = platform::Run("sh", {"-c", "touch \"$1\"", "sh", marker.string()},
                          {.limit = kTestLimit, .stop = &stop});
  ASSERT_FALSE(ran.status);
  EXPECT_EQ(ran.status.error().Text(), "stopped");
  EXPECT_FALSE(fs::exists(marker));
  // A command given no stop request, such as a clean-up, still runs.
  EXPECT_TRUE(platform::Run("sh", {"-c", "touch \"$1\"", "sh", marker.string()}, {.limit = kTestLimit}).status);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(MakeTempDir, IsCleanAbsoluteAndOwnerOnly) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  // A relative $TMPDIR with a trailing separator still yields a clean root.
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  fs::create_directory(dir / "t");
  ASSERT_EQ(::setenv("TMPDIR", "./t/", 1), 0);
  auto made = MakeTempDir("kestrova-x-");
  ::unsetenv("TMPDIR");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->parent_path(), dir / "t");
  EXPECT_TRUE(made->filename().string().starts_with("kestrova-x-"));
  EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);

  ASSERT_EQ(::setenv("TMPDIR", (dir / "missing").c_str(), 1), 0);
  auto failed = MakeTempDir("kestrova-x-");
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find((dir / "missing").string()), std::string::npos);
}

TEST(NewFile, ReplacesALinkInsteadOfWritingThroughIt) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  std::ofstream(dir / "outside") << "keep";
  fs::create_symlink(dir / "outside", dir / "link");
  mode_t old = ::umask(0077);
  auto file = NewFile::Create(dir / "link");
  ::umask(old);
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE(file->Write("new"));
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(fs::status(dir / "link").permissions(), fs::perms(0644));
  std::ifstream outside(dir / "outside"), link(dir / "link");
  std::string a, b;
  outside >> a;
  link >> b;
  EXPECT_EQ(a, "keep");
  EXPECT_EQ(b, "new");

  fs::create_directory(dir / "sub");
  auto onDir = NewFile::Create(dir / "sub");
  ASSERT_FALSE(onDir);
  EXPECT_NE(onDir.error().Text().find("Is a directory"), std::string::npos);
}

// Identity, not path text: other names of one file are the same file, an
// equal copy is not.
TEST(SameFile, ComparesIdentity) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const fs::path file = dir / "file";
  std::ofstream(file) << "x";
  std::ofstream(dir / "copy") << "x";
  fs::create_hard_link(file, dir / "hard");
  fs::create_symlink("file", dir / "soft");
  fs::create_directory(dir / "sub");
  struct Case {
    fs::path other;
    bool want;
  };
  const Case kCases[] = {
      {file, true}, {dir / "hard", true}, {dir / "soft", true},
      {dir / "sub" / ".." / "file", true}, {dir / "copy", false}, {dir / "sub", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.other);
    auto got = SameFile(file, c.other);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = SameFile(file, dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + (dir / "none").string() + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
}

TEST(CopyFileAtomic, ReplacesTheEntryWithAnExactMode) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "target") << "old";
  fs::create_symlink("target", dir / "to");  // replaced, not written through
  const mode_t umask = ::umask(077);
  auto copied = CopyFileAtomic(dir / "from", dir / "to", 0755);
  ::umask(umask);
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_FALSE(fs::is_symlink(dir / "to"));
  std::ifstream to(dir / "to"), target(dir / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(to), {}), "new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "old");
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "to").permissions()) & 07777u, 0755u);

  // A failed copy leaves what stood there and no temporary file.
  auto missing = CopyFileAtomic(dir / "none", dir / "to", 0755);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none").string() + ": No such file or directory");
  fs::create_directory(dir / "folder");
  auto intoFolder = CopyFileAtomic(dir / "from", dir / "folder", 0755);
  ASSERT_FALSE(intoFolder);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "from", "target", "to"}));
}

// The execute bit comes only under the program's name: a copy killed on its
// way leaves a hidden file that no one can run. The kernel's own record of
// the folder shows when the mode changed and under which name.
TEST(CopyFileAtomic, GivesTheModeOnlyAfterTheRename) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  std::ofstream(dir / "from") << "program";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_ATTRIB | IN_MOVED_TO | IN_CREATE), 0);
  auto copied = CopyFileAtomic(dir / "from", dir / "to", 0755);
  ASSERT_TRUE(copied) << copied.error().Text();

  std::vector<std::string> seen;  // "<event> <name>", in order
  alignas(struct inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(p);
      std::string name = e->len > 0 ? e->name : "";
      if (name.starts_with(".")) name = "hidden";  // the temporary copy, whose name is random
      if (e->mask & IN_CREATE) seen.push_back("create " + name);
      if (e->mask & IN_MOVED_TO) seen.push_back("rename " + name);
      if (e->mask & IN_ATTRIB) seen.push_back("mode " + name);
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(seen, (std::vector<std::string>{"create hidden", "rename to", "mode to"}));
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "to").permissions()) & 07777u, 0755u);
}

TEST(LogicalCPUs, CountsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(LogicalCPUs(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace kestrova::platform

namespace kestrova::platform {
namespace {

// Whether `path` holds anything within a generous deadline.
bool eventuallyHolds(const fs::path& path, const std::function<bool(const std::string&)>& ok) {
  return testutil::Eventually([&] { return ok(testutil::ReadFile(path)); }, std::chrono::seconds(60));
}

TEST(StartDetached, DoesNotWaitAndLeavesNoZombie) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  const fs::path out = dir / "pid", go = dir / "go";
  // The command waits for the test, so StartDetached cannot have waited for it.
  auto started = StartDetached(
      "sh", {"-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done",
             out.string(), go.string()});
  ASSERT_TRUE(started) << started.error().Text();
  std::string pid;
  ASSERT_TRUE(eventuallyHolds(out, [&](const std::string& t) { pid = t; return !t.empty(); }));
  pid.erase(pid.find_last_not_of('\n') + 1);
  std::ofstream(go) << "";
  // Reaped: not even a zombie's entry is left.
  const fs::path proc = fs::path("/proc") / pid / "stat";
  EXPECT_TRUE(eventuallyHolds(proc, [](const std::string& t) { return t.empty(); }));

  auto missing = StartDetached("kestrova-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
}

TEST(NewFile, CreateTempMakesANewPrivateFileEachTime) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  ASSERT_EQ(::setenv("TMPDIR", dir.c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("TMPDIR"); }
  } unset;
  auto a = NewFile::CreateTemp("kestrova-upload-", ".zip");
  auto b = NewFile::CreateTemp("kestrova-upload-", ".zip");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Path(), b->Path());
  EXPECT_EQ(a->Path().parent_path(), dir);
  const std::string name = a->Path().filename().string();
  EXPECT_TRUE(name.starts_with("kestrova-upload-") && name.ends_with(".zip")) << name;
  EXPECT_EQ(fs::status(a->Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(a->Write("zip"));
  ASSERT_TRUE(a->Close());
  std::ifstream in(a->Path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "zip");
}

TEST(FirstFileText, TakesTheFirstFileWithContent) {
  const Scratch scratch;
  const fs::path id = scratch.dir / "machine-id";
  const fs::path blank = scratch.dir / "blank";
  const fs::path missing = scratch.dir / "missing";
  testutil::WriteFile(id, "  0123456789abcdef0123456789abcdef\n");
  testutil::WriteFile(blank, " \n\t\n");
  const std::string want = "0123456789abcdef0123456789abcdef";

  struct {
    const char* what;
    std::vector<fs::path> paths;
    std::string want;
  } cases[] = {
      {"present", {id}, want},
      {"after a missing file", {missing, id}, want},
      {"after a blank file", {blank, id}, want},
      {"none usable", {missing, blank}, ""},
      {"none at all", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstFileText(c.paths), c.want);
  }
}

TEST(ReadSmallFile, GivesTheWholeFileUpToTheLimit) {
  const Scratch scratch;
  const fs::path& dir = scratch.dir;
  // Larger than one read of the stream, so the limit is checked across reads.
  const std::string full(40000, 'k');
  testutil::WriteFile(dir / "full", full);
  testutil::WriteFile(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct {
    const char* what;
    fs::path path;
    size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"exactly the limit", dir / "full", full.size(), full},
      {"one byte over", dir / "full", full.size() - 1, std::nullopt},
      {"empty", dir / "empty", 16, ""},
      {"missing", dir / "missing", 16, std::nullopt},
      {"a folder", dir, 16, std::nullopt},
      // Opened without waiting for a writer, which may never come.
      {"a FIFO", dir / "fifo", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadSmallFile(c.path, c.limit), c.want);
  }
}

TEST(OpenForReading, GivesTheBytesOrSaysWhichFile) {
  const Scratch scratch;
  const fs::path file = scratch.dir / "a.zip";
  const std::string bytes("PK\x03\x04\0\r\n", 7);
  testutil::WriteFile(file, bytes);
  auto opened = OpenForReading(file);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::string got(16, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), *opened));
  std::fclose(*opened);
  EXPECT_EQ(got, bytes);

  const fs::path missing = scratch.dir / "missing.zip";
  auto failed = OpenForReading(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "open " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(failed.error().Is(ErrorKind::NotFound));
}

TEST(OpenBrowser, HandsTheTargetToXdgOpenWithoutWaiting) {
  const Scratch scratch;
  const fs::path bin = scratch.dir / "bin", opened = scratch.dir / "opened", go = scratch.dir / "go";
  fs::create_directory(bin);
  // The stand-in browser waits for the test, so OpenBrowser cannot have waited for it.
  testutil::WriteFile(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$*\" >'" + opened.string() + ".tmp' && mv '" +
                          opened.string() + ".tmp' '" + opened.string() + "'\nwhile [ ! -e '" +
                          go.string() + "' ]; do sleep 0.01; done\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testutil::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  const std::string target = scratch.dir.string() + "/kestrova open.html";
  auto started = OpenBrowser(target);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(eventuallyHolds(opened, [&](const std::string& t) { return t == target + "\n"; }))
      << testutil::ReadFile(opened);
  testutil::WriteFile(go, "");

  testutil::ScopedEnv none("PATH", scratch.dir.string());
  auto missing = OpenBrowser(target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace kestrova::platform
