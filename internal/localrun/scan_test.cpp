// Tests of the source scan over small projects written to a temporary
// directory.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/undo.h"
#include "internal/localrun/source.h"
#include "internal/testutil/temp_dir.h"

// Links, FIFOs, modes and users: these tests are of the POSIX build.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::localrun {
namespace {
namespace fs = std::filesystem;
using testutil::TempDir;
using namespace std::chrono_literals;

struct File {
  std::string path;  // relative, with "/"
  std::string text;
};

void put(const fs::path& root, const File& f) {
  const fs::path path = root / fs::path(f.path).make_preferred();
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << f.text;
}

std::string sized(std::string head, std::size_t size) {
  head.resize(size, 'x');
  return head;
}

// A finding in short: "id status", and for an env finding "env <path>"; the
// full texts are checked once in FindingTexts.
std::string shortForm(const Finding& f) {
  constexpr std::string_view kEnvDetail =
      " names a secret. The values were not copied into the report.";
  if (f.id == "env" && f.status == "fail" && f.detail.ends_with(kEnvDetail))
    return "env " + f.detail.substr(0, f.detail.size() - kEnvDetail.size());
  return f.id + " " + f.status;
}

// An expected short form with the platform's separator.
std::string preferred(std::string s) {
  for (char& c : s)
    if (c == '/') c = static_cast<char>(fs::path::preferred_separator);
  return s;
}

// scanSource in short forms, or nullopt when it has not ended within the
// deadline (the stuck worker is left behind, and the test fails).
std::optional<std::vector<std::string>> scan(const fs::path& root) {
  auto done = std::make_shared<std::promise<std::vector<Finding>>>();
  auto result = done->get_future();
  std::thread worker([done, root] { done->set_value(scanSource(root)); });
  if (result.wait_for(30s) != std::future_status::ready) {
    worker.detach();
    return std::nullopt;
  }
  worker.join();
  std::vector<std::string> got;
  for (const Finding& f : result.get()) got.push_back(shortForm(f));
  return got;
}

std::vector<std::string> preferredAll(std::vector<std::string> want) {
  for (std::string& w : want) w = preferred(w);
  return want;
}

TEST(ScanSource, FindingsOfSmallProjects) {
  const std::string kSecret = "API_KEY=abc\n";
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"empty project", {}, {}},
      {"env file", {{".env.local", kSecret}}, {"env .env.local"}},
      {"env file in a subdirectory", {{"config/.env.local", kSecret}}, {"env config/.env.local"}},
      {"names that are not env files",
       {{".envrc", kSecret}, {"prod.env", kSecret}, {"env.local", kSecret}, {".env-x", kSecret}},
       {}},
      {"env names in any case",
       {{".ENV", kSecret}, {".Env.Production", kSecret}},
       {"env .ENV", "env .Env.Production"}},
      // Walk order, not path order: "a.b/.env" sorts before "a/.env" as a path.
      {"env findings in walk order, before the rest",
       {{"a.b/.env", "KEY=1\n"}, {"a/.env", "TOKEN=2\neval(x)\n"}},
       {"env a/.env", "env a.b/.env", "backdoor fail"}},
      {"skipped directories by exact name",
       {{"src/vendor/.env", kSecret},
        {"src/Vendor/.env", kSecret},
        {".hidden/.env", kSecret},
        {".git/.env", kSecret},
        {".next/.env", kSecret},
        {"dist/.env", kSecret},
        {"node_modules/.env", kSecret},
        {"__pycache__/.env", kSecret},
        {"a/vendor/x.js", "password"}},
       {"env .hidden/.env", "env src/Vendor/.env"}},
      {"exactly 1 MiB is read, one byte more is not looked at",
       {{".env.a", sized("KEY=1 password\n", 1'048'576)},
        {".env.b", sized("KEY=1 eval(\n", 1'048'577)}},
       {"env .env.a", "nohash fail"}},
      // Each file adds its size and a line feed: 1,000,001 + 999,999 reaches the limit.
      {"a file met after the joined text is full only takes part in the env rule",
       {{"a.bin", sized("", 1'000'000)}, {"b.bin", sized("", 999'998)}, {"z/.env", "PASSWORD=1"}},
       {"env z/.env"}},
      {"the joined text takes a file while it is shorter than the limit",
       {{"a.bin", sized("", 1'000'000)}, {"b.bin", sized("", 999'997)}, {"z/.env", "PASSWORD=1"}},
       {"env z/.env", "nohash fail"}},
      {"password without a hash", {{"a.txt", "our Passwords"}}, {"nohash fail"}},
      {"a hash word in any file removes nohash",
       {{"a.txt", "PASSWORD"}, {"deep/b/c.txt", "ARGON2"}},
       {}},
      {"weak literal that begins the value",
       {{"a.py", "password: admin123 # bcrypt"}},
       {"weak fail"}},
      {"weak literal quoted", {{"a.js", "passwd = \"letmein\" // scrypt"}}, {"weak fail"}},
      {"other literal is not weak", {{"a.py", "password: s3cret # bcrypt"}}, {}},
      {"login words only as whole words", {{"a.js", "loginForm authenticated relogin"}}, {}},
      {"sign-in", {{"a.html", "<a>sign-in</a>"}}, {"mfa fail"}},
      {"SignIn", {{"a.js", "function SignIn() {}"}}, {"mfa fail"}},
      {"Authenticate", {{"a.js", "Authenticate(user)"}}, {"mfa fail"}},
      {"login and a second factor in another file",
       {{"a.js", "login()"}, {"b/c.js", "const totpSecret = 1"}},
       {"mfa pass"}},
      {"mfa only as a whole word", {{"a.js", "login() mfaToken"}}, {"mfa fail"}},
      {"a second factor without a login", {{"a.js", "totpSecret webauthn"}}, {}},
      {"code execution without a word boundary", {{"a.js", "retrieval(x)"}}, {"backdoor fail"}},
      {"code execution in any case", {{"a.py", "OS.SYSTEM('ls')"}}, {"backdoor fail"}},
      {"code execution by module", {{"a.js", "require('child_process')"}}, {"backdoor fail"}},
      {"every rule, in report order",
       {{"z/.env", "SECRET=1"}, {"app.js", "login password = 'admin' eval("}},
       {"env z/.env", "nohash fail", "weak fail", "mfa fail", "backdoor fail"}},
      {"bytes that are not UTF-8 before matches",
       {{".env", "\xff\xfe\x80\nAPI_KEY=abc\n"}, {"a.bin", "\xc3\x28\xff login \xfe eval("}},
       {"env .env", "mfa fail", "backdoor fail"}},
      {"a tree deeper than the walk goes",
       {{deep + ".env", kSecret}, {"a/.env", kSecret}},
       {"env a/.env"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const File& f : c.files) put(dir.Path(), f);
    auto got = scan(dir.Path());
    ASSERT_TRUE(got) << "the scan did not end";
    EXPECT_EQ(*got, preferredAll(c.want));
  }
}

TEST(ScanSource, SecretLineInAnEnvFile) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case kCases[] = {
      {"api_key = abc", true},
      {"MONKEY=1", true},  // the listed word may stand inside a longer name
      {"A=1\r\nSECRET_TOKEN=\"\"\r\n", true},
      {"KEY\f=\f1", true},
      {"export X_KEY=1", false},
      {" KEY=1", false},
      {"#KEY=1", false},
      {"KEY\v=1", false},  // vertical tab is not white space here
      {"API_KEY=\n\n  later", true},
      {"API_KEY=", false},
      {"API_KEY= \t\r\n\n", false},
      {"API_KEY=\xff", true},  // a value that is not UTF-8 is still a value
      {"\u212AEY=1", false},  // case is ASCII case: the Kelvin sign is not a K
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    put(dir.Path(), {".env", c.text});
    auto got = scan(dir.Path());
    ASSERT_TRUE(got) << "the scan did not end";
    EXPECT_EQ(*got, c.want ? std::vector<std::string>{"env .env"} : std::vector<std::string>{});
  }
}

TEST(ScanSource, FindingTexts) {
  TempDir failing, passing;
  put(failing.Path(), {"config/.env", "KEY=1"});
  put(failing.Path(), {"a.js", "signin password=admin eval("});
  put(passing.Path(), {"a.js", "login two-factor"});

  auto texts = [](const fs::path& root) {
    std::vector<SortedJson> out;
    for (const Finding& f : scanSource(root)) out.push_back(f.toJSON());
    return out;
  };
  auto finding = [](const char* id, const char* title, const char* status, std::string detail) {
    return Finding{id, title, status, std::move(detail)}.toJSON();
  };
  EXPECT_EQ(texts(failing.Path()),
            (std::vector<SortedJson>{
                finding("env", "Secret in a shipped env file", "fail",
                        preferred("config/.env") +
                            " names a secret. The values were not copied into the report."),
                finding("nohash", "No password hash in the project", "fail",
                        "The project mentions passwords and does not mention bcrypt, scrypt, "
                        "Argon2, or PBKDF2."),
                finding("weak", "Common password literal", "fail",
                        "A common password is written in the source. The value was not copied "
                        "into the report."),
                finding("mfa", "Login has no second factor", "fail",
                        "The app has a login path and no TOTP, MFA, or WebAuthn implementation."),
                finding("backdoor", "Code execution helper", "fail",
                        "The source can run code or a shell from inside the app."),
            }));
  EXPECT_EQ(texts(passing.Path()),
            (std::vector<SortedJson>{finding("mfa", "Login has a second factor", "pass",
                                          "The source has a login path and a second factor.")}));
}

TEST(ScanSource, RootThatDoesNotExistYieldsNothing) {
  TempDir dir;
  auto got = scan(dir.Path() / "missing");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(ScanSource, RootItselfIsEnteredWhateverItsName) {
  TempDir dir;
  put(dir.Path(), {"vendor/.env", "KEY=1"});
  auto got = scan(dir.Path() / "vendor");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"env .env"});
}

// Only regular files are read: a link out of the project could read the
// user's own files (or a device that never ends), and opening a FIFO would
// wait for a writer.
TEST(ScanSource, ReadsNoLinkOutOfTheProjectNorAFifo) {
  TempDir outside, dir;
  put(outside.Path(), {".env", "KEY=1\npassword login eval("});
  fs::create_symlink(outside.Path() / ".env", dir.Path() / ".env");
  fs::create_directory_symlink(outside.Path(), dir.Path() / "linked");
  ASSERT_EQ(::mkfifo((dir.Path() / ".env.fifo").c_str(), 0644), 0);
  put(dir.Path(), {"z/.env", "TOKEN=1"});

  auto got = scan(dir.Path());
  ASSERT_TRUE(got) << "the scan did not end";
  EXPECT_EQ(*got, std::vector<std::string>{"env z/.env"});
}

// A link is read as the file it finally leads to when that is a regular
// file inside the project; the finding names the link. Links that leave the
// project, lead nowhere or to anything but a regular file stay unread, and
// a directory link is not entered. The root may itself lie behind a link.
TEST(ScanSource, ReadsAFileLinkThatStaysInsideTheProject) {
  TempDir base, outside;
  const fs::path root = base.Path() / "project";
  put(root, {"config/real.env", "API_KEY=abc"});  // not an env file by its name
  put(outside.Path(), {".env", "TOKEN=1"});
  put(root, {"app/index.js", ""});
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  const std::vector<std::pair<std::string, fs::path>> kLinks = {
      {".env", "config/real.env"},
      {"app/.env.local", "../config/real.env"},
      {".env.absolute", root / "config" / "real.env"},
      {".env.chain", ".env"},
      {".env.outside", outside.Path() / ".env"},
      {".env.escape", fs::path("..") / ".." / outside.Path().filename() / ".env"},
      {".env.dangling", "missing.env"},
      {".env.fifo", "pipe"},
      {".env.dir", "config"},
  };
  for (const auto& [link, target] : kLinks) fs::create_symlink(target, root / link);
  fs::create_directory_symlink("app", root / "linked");
  fs::create_directory_symlink(base.Path(), base.Path() / "via");
  ASSERT_EQ(fs::canonical(root / ".env.escape").parent_path(), fs::canonical(outside.Path()));

  for (const fs::path& start : {root, base.Path() / "via" / "project"}) {
    SCOPED_TRACE(start);
    auto got = scan(start);
    ASSERT_TRUE(got) << "the scan did not end";
    EXPECT_EQ(*got, preferredAll({"env .env", "env .env.absolute", "env .env.chain",
                                  "env app/.env.local"}));
  }
}

// Many env files that are links to one file: each is an env finding of its
// own, in walk order, and the file is opened once for them all (counted by
// the system's own file events), however large it is.
TEST(ScanSource, ReadsTheFileThatManyLinksLeadToOnce) {
  constexpr int kLinks = 2'000;  // well within the kernel's queue of events
  TempDir dir;
  const fs::path root = dir.Path();
  put(root, {"shared.env", sized("API_KEY=abc\n", 1'048'576)});
  std::vector<std::string> want;
  for (int i = 0; i < kLinks; ++i) {
    const std::string name = ".env." + std::to_string(1'000'000 + i);
    fs::create_symlink("shared.env", root / name);
    want.push_back("env " + name);
  }
  put(root, {"z/app.js", "login(password)"});

  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  // Its closes too: the system folds an event into the one before it when
  // they are the same, so opens alone would count as one.
  ASSERT_GE(::inotify_add_watch(events, (root / "shared.env").c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  auto got = scan(root);
  int opened = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(events, buf, sizeof buf)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "the events overflowed";
      if (e->mask & IN_OPEN) ++opened;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  ::close(events);

  ASSERT_TRUE(got) << "the scan did not end";
  // The file itself is read once more, as the plain file it also is.
  EXPECT_EQ(opened, 2);
  // The links fill the joined text, so the later file is not joined and its
  // words make no finding.
  EXPECT_EQ(*got, want);
}

// A stop asked for before the scan ends it with no finding at all.
TEST(ScanSource, AStoppedScanFindsNothing) {
  TempDir dir;
  put(dir.Path(), {".env", "KEY=1"});
  put(dir.Path(), {"app.js", "login(password); eval(x)"});
  StopRequest stop;
  EXPECT_EQ(scanSource(dir.Path(), &stop).size(), 4u);
  stop.Request();
  EXPECT_TRUE(scanSource(dir.Path(), &stop).empty());
}

// A directory that cannot be listed is passed over. Root may list anything,
// so as root the scan runs in a child process that gives up root first.
TEST(ScanSource, PassesOverADirectoryItCannotList) {
  TempDir dir;
  put(dir.Path(), {"locked/.env", "KEY=1"});
  put(dir.Path(), {"open/.env", "KEY=1"});
  fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.Path() / "locked", fs::perms::none);
  Undo unlock;  // so that the temporary directory can be removed again
  unlock.Push([&] {
    std::error_code ec;
    fs::permissions(dir.Path() / "locked", fs::perms::owner_all, ec);
  });

  if (::geteuid() != 0) {
    auto got = scan(dir.Path());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<std::string>{"env open/.env"});
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(3);
    std::string out;
    for (const Finding& f : scanSource(dir.Path())) out += shortForm(f) + "\n";
    const bool wrote = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(wrote ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;  // the deadline, or a failed poll
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);  // gone already unless it missed the deadline
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the scan did not end";
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "this machine does not let root become nobody";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "env open/.env\n");
}

TEST(SkipDir, ExactNamesOnly) {
  struct Case {
    std::string_view name;
    bool want;
  };
  constexpr Case kCases[] = {
      {".git", true},        {"dist", true},         {".next", true},   {"vendor", true},
      {"__pycache__", true}, {"node_modules", true}, {"Vendor", false}, {".github", false},
      {"vendors", false},    {"dist ", false},       {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skipDir(c.name), c.want);
  }
}

}  // namespace
}  // namespace kestrova::localrun
