// The install command as a user runs it: the built program, a child process
// with its own home folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/testutil/child.h"
#include "internal/testutil/files.h"
#include "internal/testutil/temp_dir.h"

extern char** environ;

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::ChildResult;
using testutil::RunChild;
using testutil::TempDir;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string printed(const fs::path& dest) {
  return "Installed " + dest.string() + "\n" +
         "Then: kestrova login --api https://YOUR-HOST/certify --token YOUR_TOKEN\n" +
         "Runs that cannot reach the API are refused. Nothing is certified offline.\n";
}

unsigned modeOf(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions()) & 07777u;
}

// What tells one file from another, and whether it was written since.
struct Identity {
  dev_t dev;
  ino_t ino;
  timespec mtime;
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Identity identityOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino, st.st_mtim};
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A program started without waiting for it, its input and output on pipes.
// It is killed if the test ends first.
class Started {
 public:
  explicit Started(const fs::path& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string name = program.string();
    char* argv[] = {name.data(), nullptr};
    if (posix_spawn(&pid_, name.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Started() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // The next line it prints, without its line feed; empty at the end of its
  // output or after the child limit.
  std::string Line() {
    std::string line;
    char c;
    pollfd fd{output_, POLLIN, 0};
    const int limit = static_cast<int>(
        std::chrono::milliseconds(testutil::kChildLimit).count());
    while (output_ >= 0 && ::poll(&fd, 1, limit) == 1 && ::read(output_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }

  // Closes its input, which tells it to end, and returns its exit status.
  int Finish(std::string* last) {
    ::close(std::exchange(input_, -1));
    *last = Line();
    int status = 0;
    if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(home());
    fs::create_directory(tmp());
  }
  fs::path home() const { return root_.Path() / "home"; }
  fs::path tmp() const { return root_.Path() / "tmp"; }
  fs::path bin() const { return home() / ".local" / "bin"; }
  fs::path installed() const { return bin() / "kestrova"; }

  ChildResult run(const fs::path& program, const std::string& arg, Env env = {}) {
    env.insert(env.begin(), {{"HOME", home().string()}, {"TMPDIR", tmp().string()}});
    return RunChild({program.string(), arg}, env);
  }

 private:
  TempDir root_;
};

constexpr std::string_view kUsageEnd =
    "If the API rejects the token, or cannot be reached, nothing is certified.\n";

TEST_F(Install, FirstInstallCopiesTheProgramAndSaysHowToLogIn) {
  // The modes are the program's own, not narrowed by a strict umask.
  const mode_t umask = ::umask(077);
  ChildResult got = run(KESTROVA_BIN, "install");
  ::umask(umask);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, printed(installed()));
  EXPECT_EQ(ReadFile(installed()), ReadFile(KESTROVA_BIN));
  EXPECT_EQ(modeOf(installed()), 0755u);
  EXPECT_EQ(modeOf(bin()), 0755u);
  EXPECT_EQ(modeOf(home() / ".local"), 0755u);
  EXPECT_EQ(namesIn(bin()), std::vector<std::string>{"kestrova"});

  ChildResult help = run(installed(), "help");
  EXPECT_EQ(help.status, 2);
  EXPECT_TRUE(help.err.starts_with("kestrova\n") && help.err.ends_with(kUsageEnd)) << help.err;
}

// Started from the installed file, by its name or through a link, install
// finds nothing to do.
TEST_F(Install, RunFromTheInstalledCopyChangesNothing) {
  ASSERT_EQ(run(KESTROVA_BIN, "install").status, 0);
  fs::create_symlink(installed(), home() / "link");
  fs::create_symlink(".local/bin/kestrova", home() / "relative-link");
  const Identity before = identityOf(installed());
  const std::string bytes = ReadFile(installed());
  for (const fs::path& start : {installed(), home() / "link", home() / "relative-link"}) {
    SCOPED_TRACE(start);
    ChildResult got = run(start, "install");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(identityOf(installed()) == before);
    EXPECT_EQ(ReadFile(installed()), bytes);
    EXPECT_EQ(namesIn(bin()), std::vector<std::string>{"kestrova"});
  }
}

TEST_F(Install, ReplacesAnInstalledCopyThatIsRunning) {
  fs::create_directories(bin());
  fs::copy_file(WAITER_BIN, installed());
  Started old(installed());
  ASSERT_EQ(old.Line(), "waiting");

  ChildResult got = run(KESTROVA_BIN, "install");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, printed(installed()));
  EXPECT_EQ(ReadFile(installed()), ReadFile(KESTROVA_BIN));
  EXPECT_EQ(modeOf(installed()), 0755u);
  EXPECT_EQ(namesIn(bin()), std::vector<std::string>{"kestrova"});

  // The old copy ran on from its own file, which was left whole.
  std::string size;
  EXPECT_EQ(old.Finish(&size), 0);
  EXPECT_EQ(size, std::to_string(fs::file_size(WAITER_BIN)));
  EXPECT_EQ(run(installed(), "help").status, 2);
}

// An install killed in the middle of its copy (here by the file size limit,
// whose signal ends it at the first write past the limit) leaves the
// installed copy as it was and no program on the search path: only a hidden
// file that cannot be run. The next install removes it, and the visible
// leftovers that earlier versions left, and nothing else.
TEST_F(Install, KilledInstallLeavesNoProgramAndTheNextOneTidiesUp) {
  fs::create_directories(bin());
  fs::copy_file(WAITER_BIN, installed());
  const std::string old = ReadFile(installed());
  std::ofstream(bin() / "kestrova.tmp-AbC123") << "left by an earlier version";
  std::ofstream(bin() / "kestrova.tmp-notes") << "the user's own";
  std::ofstream(bin() / "other") << "another program";

  ChildResult killed = RunChild({"/bin/sh", "-c", "ulimit -c 0; ulimit -f 64; exec \"$0\" install", KESTROVA_BIN},
                                {{"HOME", home().string()}, {"TMPDIR", tmp().string()}});
  EXPECT_EQ(killed.status, -1) << "the install was not killed: " << killed.out << killed.err;
  EXPECT_EQ(killed.out, "");
  EXPECT_EQ(ReadFile(installed()), old);
  std::vector<std::string> left;
  for (const std::string& name : namesIn(bin()))
    if (name.starts_with(".")) left.push_back(name);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".kestrova.tmp-")) << left[0];
  EXPECT_EQ(modeOf(bin() / left[0]) & 0111u, 0u) << "a cut-short copy can be run";

  ChildResult got = run(KESTROVA_BIN, "install");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(ReadFile(installed()), ReadFile(KESTROVA_BIN));
  EXPECT_EQ(modeOf(installed()), 0755u);
  EXPECT_EQ(namesIn(bin()), (std::vector<std::string>{"kestrova", "kestrova.tmp-notes", "other"}));
}

// As root permissions stop nothing, so the obstacles are files and folders
// in the way. Each fails in one line, prints nothing else and leaves the
// obstacle as it was.
TEST_F(Install, AFolderThatCannotBeWrittenIsOneErrorLine) {
  struct Case {
    const char* name;
    fs::path obstacle;  // a file with the text "in the way", or a folder
    bool folder;
    std::string err;
  };
  const Case kCases[] = {
      {"the folder is a file", bin(), false, "mkdir " + bin().string() + ": Not a directory\n"},
      {"a parent is a file", home() / ".local", false,
       "mkdir " + bin().string() + ": Not a directory\n"},
      {"the program's name is a folder", installed(), true,
       "write " + installed().string() + ": Is a directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".local");
    fs::create_directories(c.obstacle.parent_path());
    if (c.folder) fs::create_directory(c.obstacle);
    else std::ofstream(c.obstacle) << "in the way";

    ChildResult got = run(KESTROVA_BIN, "install");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(c.obstacle));
      EXPECT_EQ(namesIn(bin()), std::vector<std::string>{"kestrova"});  // no copy left behind
    } else {
      EXPECT_EQ(ReadFile(c.obstacle), "in the way");
    }
  }
}

TEST_F(Install, WithoutAHomeTheCopyGoesToTheTemporaryDirectory) {
  const fs::path dest = tmp() / "Kestrova" / "kestrova";
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    fs::remove_all(tmp() / "Kestrova");
    ChildResult got = run(KESTROVA_BIN, "install", {{"HOME", value}});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, printed(dest));
    EXPECT_EQ(ReadFile(dest), ReadFile(KESTROVA_BIN));
    EXPECT_EQ(modeOf(dest), 0755u);
    EXPECT_EQ(modeOf(dest.parent_path()), 0755u);
    EXPECT_FALSE(fs::exists(home() / ".local"));
  }
}

}  // namespace
}  // namespace kestrova::install
