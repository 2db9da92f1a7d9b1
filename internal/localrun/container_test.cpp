// Tests of the local container with a recording stand-in docker, of the boot
// script in a shell, and, when asked for, against the real Docker engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/localrun/source.h"
#include "internal/platform/platform.h"
#include "internal/runner/http.h"
#include "internal/testutil/child.h"
#include "internal/testutil/files.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::localrun {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using Args = std::vector<std::string>;

const fs::path kHere = KESTROVA_LOCALRUN_DIR;  // this folder in the source tree

// Must give the same name that startContainer builds from platform::ProcessID(). It can, because
// startContainer runs inside the test process, so both see one process id.
std::string containerName() { return "kestrova-local-" + std::to_string(::getpid()); }

// Spelled out here and not taken from kContainerStep, so that a change in the wording a user sees
// fails these tests.
constexpr std::string_view kStarting =
    "Starting a local container. Nothing from the project is sent to Kestrova.";
constexpr std::string_view kInstalling = "Installing what the app needs inside the container.";

TEST(HostPort, TakesThePortAfterTheLastColonOfTheFirstLine) {
  struct Case {
    std::string_view raw, want;
  };
  // The refusals fall at different checks. "65536" is five digits and reaches the range check,
  // "0004915" has seven and stops at the length check before std::stoi, and "-1" stops at the
  // digit check. "[::1]:49154" needs the last colon, since the first one lies inside the address.
  // In the row that starts with a line feed the first line is empty, and the second is not tried.
  constexpr Case kCases[] = {
      {"127.0.0.1:49153\n", "49153"},
      {"127.0.0.1:49153\r\n", "49153"},
      {"  127.0.0.1:49153  ", "49153"},
      {"127.0.0.1:49153\n[::]:49160\n", "49153"},  // only the first binding
      {"[::1]:49154", "49154"},
      {"127.0.0.1: 49155 \n", "49155"},
      {"127.0.0.1:\n", ""},
      {"49153\n", ""},  // no colon
      {"\n127.0.0.1:49153\n", ""},
      {"", ""},
      {"127.0.0.1:65535", "65535"},
      // Only a port number: anything else would change the app's address.
      {"Error response from daemon: No such container: x\n", ""},
      {"127.0.0.1:1@elsewhere.test\n", ""},
      {"127.0.0.1:49153/x\n", ""},
      {"127.0.0.1:65536\n", ""},
      {"127.0.0.1:0\n", ""},
      {"127.0.0.1:-1\n", ""},
      {"127.0.0.1:0004915\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(hostPort(c.raw), c.want);
  }
}

TEST(Tail, OneLineOfTheLastBytes) {
  // 1 + 998 + 1 = 1,000 bytes, so the cut falls at 700. There is no line feed to move on to, so
  // the result is the plain last 300 bytes: 299 x and the ">".
  const std::string thousand = "<" + std::string(998, 'x') + ">";
  // 1 + 400 + 297 + 2 = 700 bytes, so the cut falls at 400. The byte before it, at 399, is a line
  // feed, so the cut counts as a line's start and nothing more is dropped. The line feed at 400
  // stays and becomes the leading blank.
  const std::string lines = "a" + std::string(400, '\n') + std::string(297, 'y') + "\nz";
  // 299 + 2 = 301 bytes but only 300 characters. A bound counted in characters would keep it
  // whole; the bound in bytes drops one x.
  const std::string twoByte = std::string(299, 'x') + "\xc3\xa9";  // é at the end, cut inside
  struct Case {
    std::string name, raw, want;
  };
  // In the flask row the text is 350 + 1 + 44 + 1 + 4 = 400 bytes, so the cut at 100 falls among
  // the x and the other 250 of them go too. In the last row it is 352 bytes and the cut at 52
  // comes right after the line feed at 51, so all 298 b stay.
  const Case kCases[] = {
      {"empty", "", "no output"},
      {"only white space", " \n\t\r\n ", "no output"},
      {"short and trimmed", "\n  Error: no such image\n", "Error: no such image"},
      {"line feeds become blanks, carriage returns stay", "one\r\ntwo\nthree", "one\r two three"},
      {"1,000 bytes keep the last 300", thousand, thousand.substr(700)},
      {"the cut keeps line feeds as blanks", lines, std::string(1, ' ') + std::string(297, 'y') + " z"},
      {"the cut counts bytes", twoByte, twoByte.substr(1)},
      // The end of a boot that did not listen, cut inside the module's name.
      {"a cut inside a line moves on to the next line", std::string(350, 'x') +
           "\nModuleNotFoundError: No module named 'flask'\nexit",
       "ModuleNotFoundError: No module named 'flask' exit"},
      {"a cut at a line's start keeps that line",
       std::string(51, 'a') + "\n" + std::string(298, 'b') + "\nc",
       std::string(298, 'b') + " c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = tail(c.raw);
    EXPECT_EQ(got, c.want);
    // Line feeds are replaced one for one by blanks, so the result cannot grow past the cut.
    EXPECT_LE(got.size(), 300u);
  }
}

// The docker of testdata/ first on the search path, recording its calls.
class StartContainer : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared: project and callsFile are built from
  // tmp, and calls from callsFile, so this order must stay.
  TempDir tmp;
  const fs::path project = tmp.Path() / "project";
  const fs::path callsFile = tmp.Path() / "calls";
  ScopedEnv path{"PATH", (kHere / "testdata").string() + ":" + platform::Getenv("PATH")};
  ScopedEnv calls{"FAKE_DOCKER_CALLS", callsFile.string()};
  std::vector<std::string> lines;
  // Stores a copy of each line, since a string_view need not stay valid after the call. It
  // captures this, so it fills the fixture's own lines.
  Log log = [this](std::string_view line) { lines.emplace_back(line); };

  // The project starts empty; the test that counts the entries after a start relies on that.
  void SetUp() override { fs::create_directories(project); }

  // Forgets what the last start did.
  void Reset() {
    // Tests that start several times in one body call this before each start, or a row would also
    // see the calls and lines of the rows before it. Removing a file that is not there is no
    // error, so the first row may call it too.
    fs::remove(callsFile);
    lines.clear();
  }

  // Reads one call per line with its arguments separated by tabs, so arguments with blanks, such
  // as a path, stay whole. An argument that holds a tab or a line feed would come back in pieces,
  // and an empty last one would be lost, so test inputs must avoid these.
  std::vector<Args> Calls() const {
    std::vector<Args> got;
    std::istringstream in(ReadFile(callsFile));
    for (std::string line; std::getline(in, line);) {
      Args args;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
      got.push_back(args);
    }
    return got;
  }

  Args RunArgs() const {
    return {"run", "-d", "--name", containerName(), "-p", "127.0.0.1::8080", "-v",
            project.string() + ":/opt/app", "debian:bookworm-slim", "sleep", "infinity"};
  }
  // The script is written to the project folder on the host and run by its path in the container;
  // the mount at /opt/app makes the two one file.
  static Args ExecArgs() { return {"exec", containerName(), "bash", "/opt/app/kestrova-boot.sh"}; }
  static Args PortArgs() { return {"port", containerName(), "8080"}; }
  // What stop runs: files made by the container's root go back to a user who
  // is not root, then the container goes.
  static std::vector<Args> StopCalls() {
    std::vector<Args> want;
    // Asks the same question as stopAction, so the expected list follows the machine the test runs
    // on: without ids there is no chown call, only the removal.
    if (auto ids = platform::UserIDs())
      want.push_back({"exec", containerName(), "chown", "-R",
                      std::to_string(ids->first) + ":" + std::to_string(ids->second), "/opt/app"});
    want.push_back({"rm", "-f", containerName()});
    return want;
  }
  // Takes first by value, so a table row's const list can be extended for the comparison without
  // being changed.
  static std::vector<Args> Then(std::vector<Args> first, const std::vector<Args>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  }
};

TEST_F(StartContainer, WithoutDockerSaysSoAndStartsNothing) {
  // Its own empty search path and directory, not the stand-in's.
  TempDir tmp;
  const fs::path emptyBin = tmp.Path() / "bin";
  fs::create_directories(emptyBin);
  ScopedEnv path("PATH", emptyBin.string());
  ScopedEnv calls("FAKE_DOCKER_CALLS", (tmp.Path() / "calls").string());
  std::vector<std::string> lines;
  // The fixture's log would fill the fixture's lines, not the local ones checked below, so the
  // test passes its own.
  auto got = startContainer(tmp.Path(), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "Docker is not installed. Install Docker, then run the test again. The files stay on "
            "this computer.");
  // The search for docker comes before the first progress line and before any write, so a user
  // without Docker sees only the error and the project folder is left as it was.
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(tmp.Path() / "calls"));
  EXPECT_FALSE(fs::exists(tmp.Path() / "kestrova-boot.sh"));
}

TEST_F(StartContainer, StartsWithTheBootScriptAndHandsBackTheAddress) {
  // A file merely created with mode 0755 under mask 077 would end up as 0700. The old mask goes
  // back before the first ASSERT, because a failed ASSERT returns at once and would leave the mask
  // set for later tests.
  const mode_t oldMask = ::umask(077);  // the script's mode must not depend on it
  auto got = startContainer(project, log);
  ::umask(oldMask);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->address, "http://127.0.0.1:49153/");
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kStarting), std::string(kInstalling)}));
  // After a successful start nothing has been removed: the container keeps running, and stopping
  // it is up to the caller through got->stop.
  EXPECT_EQ(Calls(), (std::vector<Args>{RunArgs(), ExecArgs(), PortArgs()}));

  const fs::path script = project / "kestrova-boot.sh";
  // The script that is written comes from the bytes built into the program, so comparing with the
  // source file also shows that the embedding changed nothing.
  EXPECT_EQ(ReadFile(script), ReadFile(kHere / "boot.sh"));  // byte for byte
  struct stat st{};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The boot script is the only entry. A temporary file left over from the atomic write would make
  // it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);

  ASSERT_TRUE(got->stop);
  got->stop();
  // The calls file keeps growing, so the list holds the three calls of the start followed by those
  // of the stop.
  EXPECT_EQ(Calls(), Then({RunArgs(), ExecArgs(), PortArgs()}, StopCalls()));
}

TEST_F(StartContainer, BootScriptReplacesALinkAndLeavesWhatItPointsTo) {
  const fs::path users = tmp.Path() / "bashrc";
  WriteFile(users, "the user's own file\n");
  // Opening this name for writing would follow the link and put the script into bashrc. Replacing
  // the directory entry changes only the link, which the checks below tell apart by the old text
  // and by is_symlink.
  fs::create_symlink(users, project / "kestrova-boot.sh");
  auto got = startContainer(project, log);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ReadFile(users), "the user's own file\n");
  EXPECT_FALSE(fs::is_symlink(project / "kestrova-boot.sh"));
  EXPECT_EQ(ReadFile(project / "kestrova-boot.sh"), ReadFile(kHere / "boot.sh"));
}

TEST_F(StartContainer, EveryFailingStepRemovesTheContainer) {
  struct Case {
    std::string step, says, want;
    std::vector<Args> before;  // the calls up to the failing one
    std::vector<std::string> lines;
  };
  const std::vector<std::string> one = {std::string(kStarting)};
  const std::vector<std::string> both = {std::string(kStarting), std::string(kInstalling)};
  // The removal is expected even when "run" itself fails, since docker can have created the
  // container before it gave up. The second row prints nothing, which tail turns into "no output".
  // In the last row docker's own words are left out of the message, because a failed port query is
  // treated like one without a port.
  const Case kCases[] = {
      {"run",
       "docker: Error response from daemon: Conflict. The container name is already in use.\n"
       "See 'docker run --help'.\n",
       "the local container did not start: docker: Error response from daemon: Conflict. The "
       "container name is already in use. See 'docker run --help'.",
       {RunArgs()},
       one},
      {"run", "", "the local container did not start: no output", {RunArgs()}, one},
      {"exec",
       "did not listen\n==> /tmp/app.log <==\nError: Cannot find module 'express'\n",
       "the app did not start: did not listen ==> /tmp/app.log <== Error: Cannot find module "
       "'express'",
       {RunArgs(), ExecArgs()},
       both},
      {"port",
       "Error: No such container: kestrova-local-1\n",
       "the container port was not published",
       {RunArgs(), ExecArgs(), PortArgs()},
       both},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.step + ": " + c.want);
    Reset();
    // Both variables live for one row only; the next row sets its own step and text.
    ScopedEnv fail("FAKE_DOCKER_FAIL", c.step);
    ScopedEnv says("FAKE_DOCKER_SAYS", c.says);
    auto got = startContainer(project, log);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(Calls(), Then(c.before, StopCalls()));
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(StartContainer, BootScriptThatCannotBeWrittenRemovesTheContainer) {
  fs::create_directories(project / "kestrova-boot.sh");  // a directory cannot be replaced
  auto got = startContainer(project, log);
  ASSERT_FALSE(got);
  // Only the path is checked, as the rest of the message comes from the platform layer.
  EXPECT_NE(got.error().Text().find((project / "kestrova-boot.sh").string()), std::string::npos)
      << got.error().Text();
  // The script is written after "run" and before "exec", so neither an exec call nor the
  // installing line may appear.
  EXPECT_EQ(Calls(), Then({RunArgs()}, StopCalls()));
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kStarting)}));
}

TEST_F(StartContainer, PortOutputDecidesTheAddress) {
  struct Case {
    std::string printed, want;  // want: the address, or "" for the error
  };
  const Case kCases[] = {
      {"127.0.0.1:49153\\n", "http://127.0.0.1:49153/"},
      {"127.0.0.1:49153\\r\\n", "http://127.0.0.1:49153/"},
      {"127.0.0.1:49153\\n[::]:49153\\n", "http://127.0.0.1:49153/"},
      {"[::1]:49154", "http://127.0.0.1:49154/"},
      {"", ""},
      {"49153\\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printed);
    Reset();
    ScopedEnv port("FAKE_DOCKER_PORT", c.printed);
    auto got = startContainer(project, log);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "the container port was not published");
      EXPECT_EQ(Calls(), Then({RunArgs(), ExecArgs(), PortArgs()}, StopCalls()));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->address, c.want);
      EXPECT_EQ(Calls(), (std::vector<Args>{RunArgs(), ExecArgs(), PortArgs()}));
    }
  }
}

// Takes the port query's full 10 s limit.
TEST_F(StartContainer, PortQueryThatHangsIsCutOffAndRemovesTheContainer) {
  // Only the port query hangs, so the exec and rm calls of the stop still go through. A query that
  // was cut off has no successful status and ends like one that printed no port.
  ScopedEnv hang("FAKE_DOCKER_HANG", "port");
  auto got = startContainer(project, log);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the container port was not published");
  EXPECT_EQ(Calls(), Then({RunArgs(), ExecArgs(), PortArgs()}, StopCalls()));
}

// The boot script under bash as the container runs it: the fixture project at
// /opt/app (a mount namespace), the tools it calls replaced by the recording
// stand-in of testdata/boot-tools, except that the static server is the real
// python3 and curl asks the real port until a stand-in server "listens".
class BootScript : public ::testing::Test {
 protected:
  struct Booted {
    int status = -1;
    std::string out, err, calls, check;
  };

  // The namespace shows app as /opt/app and containerTmp as /tmp, so files put here beforehand are
  // visible to the script, and what it leaves in /tmp can be read from outside.
  TempDir tmp;
  const fs::path app = tmp.Path() / "app";
  const fs::path bin = tmp.Path() / "bin";
  const fs::path containerTmp = tmp.Path() / "tmp";

  void SetUp() override {
    for (const char* real : {"/usr/bin/python3", "/usr/bin/curl", "/usr/bin/unshare"})
      if (!fs::exists(real)) GTEST_SKIP() << real << " is missing";
    // Tries the real thing instead of looking at the user id, since root in a restricted container
    // can be refused too. A skip in SetUp also keeps the test's body from running.
    auto probe = testutil::RunChild(
        {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--net", "--", "/bin/true"});
    if (probe.status != 0)
      GTEST_SKIP() << "needs mount, pid and network namespaces (root): " << probe.err;
    fs::create_directories(app);
    fs::create_directories(bin);
    fs::create_directories(containerTmp);
    // Copies, not links: the namespace puts its own folder over /tmp, where
    // the source tree may lie.
    for (const char* tool : {"apt-get", "npm", "python3", "php", "curl", "timeout", "sleep"})
      fs::copy_file(kHere / "testdata" / "boot-tools" / "stub", bin / tool);
  }

  // Lays out the project, runs boot.sh in fresh namespaces and gathers what it printed and
  // recorded. A name that ends in "/" makes an empty folder. The check text is handed to the
  // namespace script, and its output comes back as Booted::check.
  Booted Boot(const std::map<std::string, std::string>& files,
              const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
              const std::string& check = "") {
    for (const auto& [name, text] : files) {
      if (name.ends_with("/")) fs::create_directories(app / name);
      else WriteFile(app / name, text);
    }
    // copy_file fails if the target exists, so a test that boots more than once must clear app in
    // between.
    fs::copy_file(kHere / "boot.sh", app / "kestrova-boot.sh");
    // The time limit sends TERM after 90 s and KILL 5 s later. --fork is needed because --pid only
    // affects children: bash becomes process 1 of the namespace, and when it ends the kernel kills
    // the servers it left running. With --net, port 8080 is free whatever the machine itself runs.
    auto ran = testutil::RunChild(
        {"/usr/bin/timeout", "-k", "5", "90", "/usr/bin/unshare", "--mount", "--pid", "--fork",
         "--net", "--", "/bin/bash", (kHere / "testdata" / "boot-in-namespace.sh").string(),
         app.string(), bin.string(), containerTmp.string(), check},
        env);
    return {ran.status, ran.out, ran.err, ReadFile(containerTmp / "calls"),
            ReadFile(containerTmp / "check.log")};
  }
};

TEST_F(BootScript, StartsWhatTheProjectIs) {
  // A recorded call is the command line, then " @ " and the folder it ran in.
  const std::string kBase =
      "apt-get update -qq @ /\n"
      "apt-get install -y -qq ca-certificates curl @ /\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string out;                    // the script's whole output
    std::vector<std::string> calls;     // recorded in this order (other calls between)
    std::vector<std::string> notCalls;  // no call line holds these
  };
  // The notCalls texts are chosen to hit the wrong branch only: "app.py @" matches a plain
  // "python3 app.py" start but not uvicorn's "app:app". The node_modules row needs the search for
  // package.json to pass over that folder, or a PHP project would be started with npm.
  const Case kCases[] = {
      {"Node in a subdirectory runs npm there",
       {{"README.md", "x"}, {"web/package.json", "{}"}, {"web/server.js", ""}},
       {},
       "HTTP 200\n",
       {"apt-get install -y -qq nodejs npm @ /",
        "timeout 90 npm install --omit=dev --no-audit --no-fund @ /opt/app/web",
        "PORT=8080 HOST=0.0.0.0 npm start @ /opt/app/web"},
       {"python3", "php"}},
      {"package.json only inside node_modules is not Node",
       {{"node_modules/left-pad/package.json", "{}"}, {"index.php", "<?php"}},
       {},
       "HTTP 200\n",
       {"apt-get install -y -qq php-cli @ /", "php -S 0.0.0.0:8080 -t /opt/app @ /"},
       {"npm", "nodejs"}},
      {"a shipped node_modules skips npm install",
       {{"package.json", "{}"}, {"node_modules/dep/package.json", "{}"}},
       {},
       "HTTP 200\n",
       {"PORT=8080 HOST=0.0.0.0 npm start @ /opt/app"},
       {"npm install"}},
      {"FastAPI in capitals starts uvicorn",
       {{"requirements.txt", "FastAPI==0.110.0\nuvicorn\n"}, {"app.py", ""}},
       {},
       "HTTP 200\n",
       {"apt-get install -y -qq python3 python3-pip @ /",
        "timeout 70 python3 -m pip install --break-system-packages -q -r "
        "/opt/app/requirements.txt @ /opt/app",
        "python3 -m uvicorn app:app --host 0.0.0.0 --port 8080 @ /opt/app"},
       {"app.py @", "npm"}},
      {"app.py without requirements.txt",
       {{"app.py", ""}},
       {},
       "HTTP 200\n",
       {"apt-get install -y -qq python3 python3-pip @ /", "PORT=8080 python3 app.py @ /opt/app"},
       {"pip install", "uvicorn"}},
      // Only the keep-alive server (run for real by the stand-in) answers.
      {"requirements.txt without FastAPI or app.py serves the files",
       {{"requirements.txt", "flask\n"}},
       {},
       "HTTP 200\n",
       {"timeout 70 python3 -m pip install --break-system-packages -q -r "
        "/opt/app/requirements.txt @ /opt/app"},
       {"http.server 8080", "uvicorn", "app.py"}},
      {"index.php",
       {{"index.php", "<?php echo 1;"}},
       {},
       "HTTP 200\n",
       {"apt-get install -y -qq php-cli @ /", "php -S 0.0.0.0:8080 -t /opt/app @ /"},
       {"python3"}},
      {"a 404 counts as up",
       {{"index.php", ""}},
       {{"FAKE_CURL_CODE", "404"}},
       "HTTP 404\n",
       {"php -S 0.0.0.0:8080 -t /opt/app @ /"},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the project and the recorded calls of the row before. Boot makes app again by writing
    // the row's files, so each row needs at least one.
    fs::remove_all(app);
    fs::remove_all(containerTmp);
    fs::create_directories(containerTmp);
    Booted got = Boot(c.files, c.env);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, c.out);  // apt-get's standard output is not in it
    EXPECT_TRUE(got.calls.starts_with(kBase)) << got.calls;
    // Searching on from the last match enforces the order and allows other calls between. The line
    // feed added to each text ties it to the end of a line, so "@ /opt/app" does not match a call
    // made in /opt/app/web. After a miss the position stays, so the remaining texts are still
    // checked.
    std::size_t at = 0;
    for (const std::string& want : c.calls) {
      std::size_t found = got.calls.find(want + "\n", at);
      EXPECT_NE(found, std::string::npos) << want << " in\n" << got.calls;
      if (found != std::string::npos) at = found;
    }
    for (const std::string& not_ : c.notCalls)
      EXPECT_EQ(got.calls.find(not_), std::string::npos) << not_ << " in\n" << got.calls;
  }
}

// Counts matches that do not overlap. what must not be empty: an empty text is found at once and
// moves the position by 0, so the loop would not end.
std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
  return n;
}

TEST_F(BootScript, StaticSiteGetsPython3AndAKeepAliveServer) {
  // An idle connection stays open beside them; two requests share one
  // connection, in HTTP/1.1 and in HTTP/1.0 with keep-alive asked for.
  const std::string check =
      "exec 3<>/dev/tcp/127.0.0.1/8080\n"
      "curl -sv --max-time 5 -o /dev/null -o /dev/null http://127.0.0.1:8080/ "
      "http://127.0.0.1:8080/index.html\n"
      "echo '--- 1.0'\n"
      "curl -0 -sv --max-time 5 -H 'Connection: keep-alive' -o /dev/null -o /dev/null "
      "http://127.0.0.1:8080/ http://127.0.0.1:8080/index.html\n"
      "ss -Hltn 'sport = :8080'\n";
  Booted got = Boot({{"index.html", "<h1>hello</h1>\n"}}, {}, check);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "HTTP 200\n");
  EXPECT_NE(got.calls.find("apt-get install -y -qq python3 @ /\n"), std::string::npos)
      << got.calls;
  EXPECT_NE(got.calls.find("python3 -c "), std::string::npos) << got.calls;

  const std::size_t split = got.check.find("--- 1.0");
  // Without the marker both substr calls below would start from npos and the second would throw,
  // so the test stops here and shows the output.
  ASSERT_NE(split, std::string::npos) << got.check;
  // Each part holds two requests. The second must reuse the connection of the first, hence one
  // reuse and two answers. The length 15 is that of "<h1>hello</h1>" and its line feed: 4 + 5 + 5
  // + 1.
  for (std::string_view part : {std::string_view(got.check).substr(0, split),
                                std::string_view(got.check).substr(split)}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(Count(part, "Re-using existing connection"), 1u);
    EXPECT_EQ(Count(part, "< HTTP/1.1 200 OK"), 2u);
    EXPECT_EQ(Count(part, "Content-Length: 15"), 2u);
    EXPECT_EQ(Count(part, "Closing connection"), 0u);
  }
  // ss: State Recv-Q Send-Q ...; for a listening socket Send-Q is the backlog.
  std::istringstream ss(got.check.substr(got.check.find("LISTEN")));
  std::string state;
  int queued = 0, backlog = 0;
  ss >> state >> queued >> backlog;
  // Linux caps a backlog at net.core.somaxconn, so where that is below 1024 this fails whatever
  // the server asks for.
  EXPECT_GE(backlog, 1024) << got.check;
  // Nothing of the server was written into the project.
  EXPECT_EQ(std::distance(fs::directory_iterator(app), fs::directory_iterator()), 2);
}

// What a visitor of the static site gets, asked inside the namespace while
// the boot script's server runs: the folder as it is, and nothing outside
// it, whether by "..", by its encoded form or by a link.
TEST_F(BootScript, StaticServerServesTheFolderAndNothingOutsideIt) {
  // This text is also the marker that is searched for in each answer's body below, so no file
  // inside the project may contain it.
  const std::string secret = "outside the project\n";
  WriteFile(containerTmp / "secret.txt", secret);  // /tmp/secret.txt in the namespace
  const std::map<std::string, std::string> files = {
      {"index.html", "<h1>home</h1>\n"},
      {"style.css", "h1 { color: red; }\n"},
      {"guide/index.html", "<h1>guide</h1>\n"},
      {"guide/part one.txt", "nested\n"},
      {"docs/a.txt", "a\n"},
      {"leak/", ""},
  };
  // Written here and not by Boot, because the links below need the leak folder to exist before the
  // boot.
  for (const auto& [name, text] : files) {
    if (name.ends_with("/")) fs::create_directories(app / name);
    else WriteFile(app / name, text);
  }
  // The absolute targets are meant for the namespace, where /tmp is containerTmp. On the host they
  // may point to nothing, which creating a link does not check.
  fs::create_symlink("/tmp/secret.txt", app / "out.txt");
  fs::create_symlink("/tmp", app / "outdir");
  fs::create_symlink("/tmp/secret.txt", app / "leak" / "index.html");
  fs::create_symlink("guide/index.html", app / "inside.html");

  struct Case {
    std::string name, curl;  // curl's arguments before the address, or HEAD: by hand
    std::string path;
    int status;
    std::string type, body;  // type: the Content-Type, "" not checked
    std::string header;      // a header line the answer holds, "" none
  };
  // Has to be larger than the request head the server accepts, yet cannot grow freely: the whole
  // check text travels as one program argument, and Linux limits a single argument to 128 KiB.
  const std::string big(70 * 1024, 'x');
  const Case kCases[] = {
      {"index of the site", "", "/", 200, "text/html", "<h1>home</h1>\n", ""},
      {"a style sheet", "", "/style.css", 200, "text/css", "h1 { color: red; }\n", ""},
      {"index of a folder", "", "/guide/", 200, "text/html", "<h1>guide</h1>\n", ""},
      {"a folder without its slash", "", "/guide?x=1", 301, "", "", "Location: /guide/?x=1"},
      {"a nested path, encoded, with a query", "", "/guide/part%20one.txt?v=2", 200,
       "text/plain", "nested\n", ""},
      {"dot segments that stay inside", "", "/guide/../style.css", 200, "text/css",
       "h1 { color: red; }\n", ""},
      {"a link that stays inside", "", "/inside.html", 200, "text/html", "<h1>guide</h1>\n", ""},
      {"a folder without an index is listed", "", "/docs/", 200, "text/html", "", ""},
      {"a missing file", "", "/missing.html", 404, "text/html", "", ""},
      {"a file asked as a folder", "", "/style.css/", 404, "", "", ""},
      {"dot segments above the folder", "", "/../../tmp/secret.txt", 404, "", "", ""},
      {"encoded dot segments", "", "/%2e%2e/%2e%2e/tmp/secret.txt", 404, "", "", ""},
      {"an encoded slash", "", "/..%2f..%2ftmp%2fsecret.txt", 404, "", "", ""},
      {"a link to a file outside", "", "/out.txt", 404, "", "", ""},
      {"a link to a folder outside", "", "/outdir/secret.txt", 404, "", "", ""},
      {"an index that links outside", "", "/leak/", 404, "", "", ""},
      {"HEAD sends the length and no body", "HEAD", "/style.css", 200, "text/css", "",
       "Content-Length: 19"},
      {"another method", "-X DELETE", "/style.css", 501, "", "", ""},
      {"a head too large", "-H 'X-Big: " + big + "'", "/", 400, "", "", "Connection: close"},
  };
  // HEAD by hand, so that anything sent after the head shows.
  std::string check;
  // The row's number names its head and body files, which is how the loop after the boot finds the
  // answer for each row. Paths go into the shell text in single quotes, so they must not hold one.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::string n = std::to_string(i);
    // For HEAD the raw answer is split at the first empty line, and whatever follows counts as
    // body. Its path is part of a printf format, so it must not contain a percent sign. The other
    // rows need --path-as-is, or curl would resolve the dot segments itself and the server would
    // not get to see them.
    if (kCases[i].curl == "HEAD")
      check += "{ printf 'HEAD " + kCases[i].path +
               " HTTP/1.1\\r\\nHost: t\\r\\nConnection: close\\r\\n\\r\\n' >&3; timeout 5 "
               "cat <&3 >/tmp/raw; } 3<>/dev/tcp/127.0.0.1/8080\n"
               "sed '/^\\r$/q' /tmp/raw >/tmp/head" + n + "\n"
               "sed '1,/^\\r$/d' /tmp/raw >/tmp/body" + n + "\n";
    else
      check += "curl -s --path-as-is --max-time 5 " + kCases[i].curl + " -D /tmp/head" + n +
               " -o /tmp/body" + n + " 'http://127.0.0.1:8080" + kCases[i].path + "'\n";
  }
  // No files are passed, since the project already lies in app; Boot only adds the script.
  Booted got = Boot({}, {}, check);
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(got.out, "HTTP 200\n");

  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name + ": " + c.path);
    std::string head = ReadFile(containerTmp / ("head" + std::to_string(i)));
    const std::string body = ReadFile(containerTmp / ("body" + std::to_string(i)));
    // With the carriage returns gone, a header line can be matched whole between two line feeds.
    std::erase(head, '\r');
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << head;
    if (!c.type.empty()) {
      EXPECT_NE(head.find("\nContent-Type: " + c.type), std::string::npos) << head;
    }
    // An empty body in a row means "not checked", except for HEAD, where empty is exactly what
    // must come back.
    if (!c.body.empty() || c.curl == "HEAD") {
      EXPECT_EQ(body, c.body);
    }
    if (!c.header.empty()) {
      EXPECT_NE(head.find("\n" + c.header + "\n"), std::string::npos) << head;
    }
    // The length must match the bytes received. HEAD is left out because it announces 19 bytes and
    // sends none; the redirect is left out as well.
    if (c.status != 301 && c.curl != "HEAD") {
      EXPECT_NE(head.find("\nContent-Length: " + std::to_string(body.size()) + "\n"),
                std::string::npos)
          << head;
    }
    // Checked for each row, whatever its status, so an error answer that carried the file's text
    // would fail too.
    EXPECT_EQ(body.find(secret), std::string::npos);
    if (c.path == "/docs/") {
      EXPECT_NE(body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << body;
    }
  }
}

// Each log's last 240 bytes, from a line's start where a line break lies in
// them: the failure then reads from the start of a word.
TEST_F(BootScript, NothingListeningEndsWithTheLogTails) {
  const std::string missing = "npm ERR! Missing script: \"start\"\n";
  struct Case {
    std::string name, says, tail;  // says: what npm start prints; tail: of app.log
  };
  // missing is 33 bytes long. The first log has 300 + 1 + 33 = 334 bytes, so its last 240 start
  // among the dots and move on to the next line. The second has 60 + 1 + 207 + 33 = 301, so they
  // start at 61, right after the line feed, and stay whole.
  const Case kCases[] = {
      {"a cut inside a line moves on to the next line", std::string(300, '.') + "\n" + missing,
       missing},
      {"a cut at a line's start keeps that line",
       std::string(60, 'a') + "\n" + std::string(240 - missing.size(), 'b') + missing,
       std::string(240 - missing.size(), 'b') + missing},
      {"a log without a line break inside its end is cut", std::string(300, '.'),
       std::string(240, '.')},
      {"a log shorter than the bound is whole", "short\n" + missing, "short\n" + missing},
  };
  // Declared outside the loop because the checks after it look at the calls of the last row's
  // boot.
  Booted got;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app);
    fs::remove_all(containerTmp);
    fs::create_directories(containerTmp);
    std::string says = c.says;
    // The variable carries a backslash and an n for each line feed; stepping by 2 goes past the
    // pair just put in.
    for (std::size_t at = 0; (at = says.find('\n', at)) != std::string::npos; at += 2)
      says.replace(at, 1, "\\n");  // printf %b's escape
    got = Boot({{"package.json", "{}"}}, {{"FAKE_NPM_START_SAYS", says}});
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.out, "did not listen\n==> /tmp/app.log <==\n" + c.tail +
                           "\n==> /tmp/install.log <==\nadded 0 packages\n");
  }
  // The leading line feed ties the match to the start of a call, so the "curl" among apt-get's
  // packages is not counted. A curl call on the very first line would be missed, but the record
  // begins with apt-get.
  std::size_t tries = 0;
  for (std::size_t at = 0; (at = got.calls.find("\ncurl ", at)) != std::string::npos; ++at) ++tries;
  EXPECT_EQ(tries, 30u);
  EXPECT_NE(got.calls.find("curl -s -o /dev/null -w %{http_code} --max-time 2 "
                           "http://127.0.0.1:8080/ @"),
            std::string::npos)
      << got.calls;
}

// Against a real engine, only when KESTROVA_TEST_DOCKER=1: the image
// debian:bookworm-slim must already be there, holding the runtimes the boot
// script installs (its apt-get steps then change nothing). Run as a user who
// is not root, it also shows that files the container's root made in the
// project can be removed after stop.
TEST(RealDocker, StaticSiteAnswersAndStopLeavesNothingBehind) {
  if (platform::Getenv("KESTROVA_TEST_DOCKER") != "1")
    GTEST_SKIP() << "set KESTROVA_TEST_DOCKER=1 to run against a real Docker engine";
  TempDir tmp;
  WriteFile(tmp.Path() / "index.html", "<h1>hello</h1>\n");
  std::vector<std::string> lines;
  auto got = startContainer(tmp.Path(), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(got) << got.error().Text();
  // From here to the stop only EXPECT is used: a failed ASSERT would return and leave a real
  // container running.
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kStarting), std::string(kInstalling)}));

  auto reply = runner::http::Do({.method = "GET", .url = got->address}, {.timeoutMs = 10000});
  // What an npm install leaves: files of the container's root.
  auto made = platform::Run(
      "docker",
      {"exec", containerName(), "sh", "-c",
       "mkdir -p /opt/app/node_modules/dep && echo x >/opt/app/node_modules/dep/index.js"},
      {.limit = std::chrono::seconds(30)});
  // The reply and the exec result are only judged after the stop, so that the container goes
  // whatever they say.
  got->stop();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "<h1>hello</h1>\n");
  EXPECT_TRUE(made.status) << made.output;

  // Docker matches the name filter anywhere in a name, so without ^ and $ process id 12 would also
  // find a container of process 123. With -a, a container that is stopped but not removed shows up
  // too.
  auto left = platform::Run("docker", {"ps", "-a", "--filter", "name=^" + containerName() + "$",
                                       "--format", "{{.Names}}"},
                            {.limit = std::chrono::seconds(30)});
  ASSERT_TRUE(left.status) << left.output;
  EXPECT_EQ(left.output, "");

  std::error_code ec;
  // The error_code form reports a refusal as a failed check with its message instead of throwing.
  // Files still owned by the container's root would be refused here to any other user.
  fs::remove_all(tmp.Path() / "node_modules", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(tmp.Path() / "node_modules"));
}

// Zips made the way users make them, unpacked and started in a real engine
// (KESTROVA_TEST_DOCKER=1): a static site that lies in the zip's one folder,
// and a Node app whose start runs a tool it ships in node_modules/.bin,
// which needs no npm install and runs only with the mode the zip records.
TEST(RealDocker, ZippedFolderAndShippedToolStart) {
  if (platform::Getenv("KESTROVA_TEST_DOCKER") != "1")
    GTEST_SKIP() << "set KESTROVA_TEST_DOCKER=1 to run against a real Docker engine";
  struct File {
    std::string name, text;
    bool executable = false;
  };
  struct Case {
    std::string name;
    testutil::ZipTool tool;
    std::string folder;
    std::vector<File> files;
    std::string body;  // what the app answers on /
  };
  const Case kCases[] = {
      {"a site zipped as zip -r site.zip site", testutil::ZipTool::InfoZip, "site",
       {{"index.html", "<h1>zipped</h1>\n"}, {"css/style.css", "h1 { color: red; }\n"}},
       "<h1>zipped</h1>\n"},
      {"a Node app that starts a shipped tool, zipped by shutil.make_archive",
       testutil::ZipTool::Python, "app-main",
       {{"package.json", R"({"name":"a","version":"1.0.0","scripts":{"start":"serve-app"}})"},
        {"node_modules/.bin/serve-app",
         "#!/usr/bin/env node\n"
         "require('http').createServer((req, res) => res.end('shipped tool\\n'))\n"
         "  .listen(Number(process.env.PORT), process.env.HOST);\n",
         true}},
       "shipped tool\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path src = tmp.Path() / "src", work = tmp.Path() / "tmp";
    fs::create_directories(work);
    for (const File& f : c.files) {
      WriteFile(src / c.folder / f.name, f.text);
      // Sets the mode outright, so that the one the zip records does not depend on the umask.
      fs::permissions(src / c.folder / f.name, fs::perms(f.executable ? 0755 : 0644));
    }
    const fs::path zip = tmp.Path() / (c.folder + ".zip");
    testutil::ZipFolder(c.tool, src, c.folder, zip);

    // Points temporary files to a folder of this test's own, so that the emptiness check at the
    // end sees what prepareSource leaves there.
    ScopedEnv tmpdir("TMPDIR", work.string());
    auto prepared = prepareSource(zip.string(), "", [](std::string_view) {});
    ASSERT_TRUE(prepared) << prepared.error().Text();
    auto got = startContainer(prepared->dir, [](std::string_view) {});
    // Starts as an error so that it holds something when the container did not start and no
    // request was made.
    Result<runner::http::Response> reply = Fail("the app did not start");
    if (got) {
      reply = runner::http::Do({.method = "GET", .url = got->address}, {.timeoutMs = 10000});
      got->stop();
    }
    // Comes after the stop, which first gives the files made by the container's root back to the
    // user; before that they could not all be deleted. Both come before the ASSERTs, which would
    // return early and skip them.
    prepared->clean();
    // Checked before the reply, so that a failed start shows its own error and not the placeholder
    // text.
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_TRUE(fs::is_empty(work));
  }
}

}  // namespace
}  // namespace kestrova::localrun
