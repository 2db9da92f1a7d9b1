// `kestrova run --zip` and `--git` as a user runs them: the program as a
// child process, a real Docker engine, the stand-in service on loopback.
//
// These run only when KESTROVA_TEST_DOCKER=1 (scripts/test sets it after it
// has started an engine with a ready image). That image has the runtimes
// that the boot script installs already installed, so its apt-get steps find
// nothing to do: what these tests do not prove is that the runtimes install
// from the archive, only that the script's steps, the container, the
// published port and the crowds work end to end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/base/json.h"
#include "internal/service/server.h"
#include "internal/testutil/child.h"
#include "internal/testutil/service_runs.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::RunChild;
using testutil::TempDir;

constexpr const char* kToken = "source-run-token";
using Files = std::map<std::string, std::string>;

void writeZip(const fs::path& path, const Files& files) {
  std::vector<testutil::ZipEntry> entries;
  for (const auto& [name, text] : files) entries.push_back({.name = name, .data = text});
  testutil::WriteZip(path, entries);
}

void writeTree(const fs::path& root, const Files& files) {
  for (const auto& [name, text] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << text;
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Names of the containers that a run of this program could have left.
std::string leftContainers() {
  auto ran = RunChild({"/bin/sh", "-c", "docker ps -a --filter name=kestrova-local- --format '{{.Names}}'"});
  return ran.status == 0 ? ran.out : "docker ps failed: " + ran.err;
}

std::vector<std::string> workDirs(const fs::path& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec))
    if (e.path().filename().string().starts_with("kestrova-src-")) out.push_back(e.path().string());
  return out;
}

const Files kStatic = {
    {"index.html",
     "<!doctype html><title>Hello</title><link rel=\"stylesheet\" href=\"style.css\"><p>Hello.</p>\n"},
    {"style.css", "p { color: #333; }\n"},
};

const Files kNode = {
    {"package.json", R"({"name":"n","version":"1.0.0","scripts":{"start":"node server.js"}})"},
    {"server.js",
     "const http = require('http');\n"
     "http.createServer((req, res) => {\n"
     "  const body = 'hello from node\\n';\n"
     "  res.writeHead(200, {'Content-Type': 'text/plain', 'Content-Length': body.length});\n"
     "  res.end(body);\n"
     "}).listen(Number(process.env.PORT), process.env.HOST);\n"},
};

const Files kPython = {
    {"app.py",
     "import os\n"
     "from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer\n"
     "class H(BaseHTTPRequestHandler):\n"
     "    protocol_version = 'HTTP/1.1'\n"
     "    def do_GET(self):\n"
     "        body = b'hello from python\\n'\n"
     "        self.send_response(200)\n"
     "        self.send_header('Content-Length', str(len(body)))\n"
     "        self.end_headers()\n"
     "        self.wfile.write(body)\n"
     "    def log_message(self, *a):\n"
     "        pass\n"
     "class S(ThreadingHTTPServer):\n"
     "    request_queue_size = 2048\n"
     "    daemon_threads = True\n"
     "S(('0.0.0.0', int(os.environ['PORT'])), H).serve_forever()\n"},
};

const Files kPHP = {{"index.php", "<?php echo 'hello from php';\n"}};

class SourceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platformEnv("KESTROVA_TEST_DOCKER") != "1")
      GTEST_SKIP() << "needs a Docker engine: scripts/test starts one and sets KESTROVA_TEST_DOCKER=1";
    ASSERT_TRUE(service_.Start());
    fs::create_directories(tmp());
    fs::create_directories(home());
  }

  static std::string platformEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }

  fs::path tmp() const { return dir_.Path() / "tmp"; }
  fs::path home() const { return dir_.Path() / "home"; }

  testutil::ChildResult run(std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                            std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(KESTROVA_BIN);
    argv.push_back("run");
    argv.insert(argv.end(), {"--api", service_.Origin(), "--token", kToken});
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.end(), {{"HOME", home().string()},
                           {"XDG_CONFIG_HOME", (home() / ".config").string()},
                           {"TMPDIR", tmp().string()},
                           {"KESTROVA_API", std::nullopt},
                           {"KESTROVA_RUNNER_TOKEN", std::nullopt}});
    return RunChild(argv, env);
  }

  SortedJson newestRun() { return testutil::NewestRun(service_); }

  // The whole output of a full run whose app starts: the stage's lines
  // between the first line and the publishing line, then the ladder as far
  // as it held. A server that holds must take all 1,000 people without an
  // error (how long they wait at the top depends on this machine's load);
  // how far the others hold is their own business, so for them only the
  // shape of the ladder is checked.
  void expectFullRun(const testutil::ChildResult& got, const std::vector<std::string>& stage,
                     bool mustHold) {
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    std::vector<std::string> want = {
        "Asking Kestrova before measuring anything. The project stays on this computer."};
    want.insert(want.end(), stage.begin(), stage.end());
    want.push_back("The result is being published. The source is not.");
    const std::vector<std::string> out = lines(got.out);
    ASSERT_GE(out.size(), want.size() + 2 + 5) << got.out;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]);

    const std::regex measured(R"((\d+) people\. Typical wait \d+ ms\. (\d+)% of requests failed\.)");
    const std::string notSent = " people were not sent. ";
    size_t i = want.size();
    std::string stopped;  // the reason the crowds stopped, once they have
    for (const char* users : {"25", "100", "250", "500", "1000"}) {
      ASSERT_LT(i, out.size()) << got.out;
      if (!stopped.empty()) {
        EXPECT_EQ(out[i++], users + notSent + stopped);
        continue;
      }
      EXPECT_EQ(out[i++], std::string("Sending ") + users + " people.");
      std::smatch m;
      ASSERT_TRUE(i < out.size() && std::regex_match(out[i], m, measured) && m[1] == users) << got.out;
      if (mustHold) {
        EXPECT_EQ(m[2], "0") << out[i];
      }
      ++i;
      if (size_t at = out[i].find(notSent); at != std::string::npos && out[i].substr(0, at) != users)
        stopped = out[i].substr(at + notSent.size());
    }
    ASSERT_EQ(i + 2, out.size()) << got.out;
    EXPECT_EQ(out[i++],
              "The result is on your Kestrova account. The container and the local copy were removed.");
    if (mustHold) {
      EXPECT_EQ(stopped, "") << "a server that holds was stopped early";
    }
    if (!stopped.empty())
      EXPECT_EQ(out[i], stopped);
    else
      EXPECT_TRUE(out[i] == "That held through 1,000 people in a container on this computer." ||
                  out[i].starts_with("Stopped at 1000 people. "))
          << out[i];

    SortedJson published = newestRun();
    EXPECT_EQ(published["verified"], true) << published.dump();
    EXPECT_EQ(leftContainers(), "");
    EXPECT_EQ(workDirs(tmp()), std::vector<std::string>{});
  }

  const std::vector<std::string> kNoFindings = {
      "Reading the files on this computer.",
      "No secret, hash, password, login, or backdoor finding.",
  };
  std::vector<std::string> zipStage(const std::vector<std::string>& scan) const {
    std::vector<std::string> s = {"Reading the zip on this computer. It is not uploaded."};
    s.insert(s.end(), scan.begin(), scan.end());
    s.insert(s.end(), {"Starting a local container. Nothing from the project is sent to Kestrova.",
                       "Installing what the app needs inside the container.",
                       "The app is up inside the local container."});
    return s;
  }

  TempDir dir_;
  service::Service service_{service::Options{.token = kToken}};
};

TEST_F(SourceRun, ZipsOfEachKindAreMeasuredInALocalContainer) {
  struct Case {
    const char* name;
    const Files& files;
    bool holds;
  };
  // Node holds a thousand kept connections on one core; the Python app's
  // thread-per-connection server may not, on a machine as small as this, and
  // how far the static server holds is bench/static-server's business.
  for (const Case& c : {Case{"node", kNode, true}, Case{"static", kStatic, false},
                        Case{"python", kPython, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path zip = dir_.Path() / (std::string(c.name) + ".zip");
    writeZip(zip, c.files);
    auto got = run({"--app", c.name, "--tier", "full", "--zip", zip.string()});
    expectFullRun(got, zipStage(kNoFindings), c.holds);
  }
}

// A site zipped the way users zip a folder, with its name at the top of
// every entry: it starts from that folder and is measured.
TEST_F(SourceRun, ZipOfAFolderIsMeasuredFromThatFolder) {
  writeTree(dir_.Path() / "src" / "site", kStatic);
  const fs::path zip = dir_.Path() / "site.zip";
  testutil::ZipFolder(testutil::ZipTool::InfoZip, dir_.Path() / "src", "site", zip);
  auto got = run({"--app", "site", "--tier", "full", "--zip", zip.string()});
  expectFullRun(got, zipStage(kNoFindings), false);
}

// php -S serves one request at a time, so how far it holds is the app's own
// business; what counts here is that it starts and is measured.
TEST_F(SourceRun, PHPSiteStartsAndIsMeasured) {
  const fs::path zip = dir_.Path() / "php.zip";
  writeZip(zip, kPHP);
  auto got = run({"--app", "php", "--tier", "full", "--zip", zip.string()});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  const std::vector<std::string> out = lines(got.out);
  const std::vector<std::string> stage = zipStage(kNoFindings);
  ASSERT_GT(out.size(), stage.size() + 3) << got.out;
  for (size_t i = 0; i < stage.size(); ++i) EXPECT_EQ(out[i + 1], stage[i]);
  EXPECT_EQ(out[stage.size() + 2], "Sending 25 people.");
  EXPECT_EQ(newestRun()["verified"], true);
  EXPECT_EQ(leftContainers(), "");
  EXPECT_EQ(workDirs(tmp()), std::vector<std::string>{});
}

TEST_F(SourceRun, FindingsOfTheSourceAreLoggedAndPublished) {
  Files files = kNode;
  files[".env"] = "SESSION_SECRET=abc\n";
  files["login.js"] = "// login with a password, compared as stored\nexports.ok = (a, b) => a === b;\n";
  const fs::path zip = dir_.Path() / "findings.zip";
  writeZip(zip, files);
  auto got = run({"--app", "findings", "--tier", "full", "--zip", zip.string()});
  expectFullRun(got, zipStage({"Reading the files on this computer.",
                                        "Secret in a shipped env file. fail",
                                        "No password hash in the project. fail",
                                        "Login has no second factor. fail"}),
                true);
  const SortedJson published = newestRun();
  ASSERT_EQ(published["findings"].size(), 3u) << published.dump();
  EXPECT_EQ(published["findings"][0]["detail"],
            ".env names a secret. The values were not copied into the report.");
}

TEST_F(SourceRun, GitAddressIsClonedOnThisComputer) {
  const fs::path repo = dir_.Path() / "site";
  writeTree(repo, kStatic);
  const std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(RunChild({"/bin/sh", "-c",
                      git + "init -q && " + git + "add -A && " + git +
                          "-c user.name=t -c user.email=t@example.invalid commit -qm site"})
                .status,
            0);
  auto got = run({"--app", "git", "--tier", "full", "--git", "https://git.example.invalid/site.git"},
                 {{"GIT_CONFIG_COUNT", "1"},
                  {"GIT_CONFIG_KEY_0", "url.file://" + repo.string() + ".insteadOf"},
                  {"GIT_CONFIG_VALUE_0", "https://git.example.invalid/site.git"}});
  std::vector<std::string> stage = zipStage(kNoFindings);
  stage[0] = "Cloning the repository on this computer. The files are not uploaded.";
  expectFullRun(got, stage, false);
}

// Files that the container's root makes in the mounted tree belong to root;
// a user who is not root must still be left with nothing behind.
TEST_F(SourceRun, UserWhoIsNotRootIsLeftWithNothingBehind) {
  const char* user = "kestrova-tester";
  if (RunChild({"/usr/bin/id", "-u", user}).status != 0)
    GTEST_SKIP() << "no user " << user << " (scripts/docker-engine makes it)";
  Files files = kNode;
  files["package.json"] =
      R"({"name":"n","version":"1.0.0","scripts":{"start":"mkdir -p cache && touch cache/x && node server.js"}})";
  const fs::path zip = dir_.Path() / "node.zip";
  writeZip(zip, files);
  ASSERT_EQ(RunChild({"/bin/chown", "-R", std::string(user) + ":", dir_.Path().string()}).status, 0);
  ::chmod(dir_.Path().c_str(), 0755);
  auto got = run({"--app", "node", "--tier", "full", "--zip", zip.string()}, {},
                 {"/usr/bin/setpriv", std::string("--reuid=") + user, std::string("--regid=") + user,
                  "--init-groups"});
  expectFullRun(got, zipStage(kNoFindings), true);
}

}  // namespace
}  // namespace kestrova::cmd
