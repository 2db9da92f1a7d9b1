// The source stage inside a whole run: the real preparation and scanner, a
// stand-in docker program that does what the test asks, the verifying
// stand-in service, and a real loopback target behind the "published port".
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/localrun/run.h"
#include "internal/localrun/stage.h"
#include "internal/platform/platform.h"
#include "internal/service/server.h"
#include "internal/testutil/files.h"
#include "internal/testutil/service_runs.h"
#include "internal/testutil/target_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::localrun {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TargetServer;
using testutil::TempDir;

constexpr const char* kToken = "stage-token";
// The path comes from a macro, and SetUp takes the docker program from testdata beneath it.
const fs::path kHere = KESTROVA_LOCALRUN_DIR;

// Inside this unnamed namespace the name Stage means the fixture and hides the struct
// localrun::Stage. GoogleTest builds a new fixture for each test, so the service, the directories
// and the call log are not shared between tests, though they are shared by the cases looped over
// within one test.
class Stage : public ::testing::Test {
 protected:
  // The members, environment included, are set before this runs, so TMPDIR and PATH already name
  // tmp_ and bin_ when the two directories are made. copy_file carries the permissions over too,
  // which keeps the docker program executable if it was so in testdata. If the service does not
  // start, the test body is skipped.
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    fs::copy_file(kHere / "testdata" / "docker", bin_ / "docker");
    // A zip with one page and a shipped secret.
    testutil::WriteZip(zip_, {{"index.html", "<p>hi</p>\n"}, {".env", "API_KEY=abc\n"}});
  }

  // GitURL stays empty, so the zip is the source. The target must go unused: once the container is
  // up, the stage replaces it with the container's address.
  Request request(std::string tier) const {
    return Request{.API = service_.Origin(), .Token = kToken, .App = "My App", .Tier = tier,
                   .Target = "http://127.0.0.1:9/ignored", .ZipPath = zip_.string(),
                   .About = "A test app."};
  }

  struct Ran {
    Result<std::string> verdict;
    std::vector<std::string> lines;
  };
  // Runs the whole thing with the default seams, that is the real source stage and probe, and
  // without a stop request. The call needs its localrun:: prefix because this method hides the
  // free function of the same name.
  Ran execute(const Request& req) {
    std::vector<std::string> lines;
    auto verdict = localrun::execute(req, [&](std::string_view l) { lines.emplace_back(l); },
                                     Seams{});
    return {std::move(verdict), std::move(lines)};
  }

  // Null becomes an empty object, so a test can tell that no run was opened by comparing with
  // SortedJson::object().
  SortedJson newestRun() {
    SortedJson run = testutil::NewestRun(service_);
    return run.is_null() ? SortedJson::object() : run;
  }

  // Looks only at the top level of tmp_, where prepareSource puts its work directories because
  // TMPDIR points there. An empty list after a run means that the clean-up removed them.
  std::vector<std::string> workDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().starts_with("kestrova-src-")) out.push_back(e.path());
    return out;
  }

  std::string calls() const { return testutil::ReadFile(calls_); }
  // The run executes in this process, so its pid is the one in the container's name: pid 4312
  // gives "kestrova-local-4312".
  std::string name() const { return "kestrova-local-" + std::to_string(::getpid()); }

  // Members are initialised in the order they are declared: the directory, then the paths built
  // from it, then the environment values that hold those paths. Moving one above what it uses
  // would read an unconstructed object. Destruction goes the other way, so dir_ outlives all the
  // rest.
  TempDir dir_;
  const fs::path tmp_ = dir_.Path() / "tmp", bin_ = dir_.Path() / "bin";
  const fs::path zip_ = dir_.Path() / "app.zip", calls_ = dir_.Path() / "calls";
  ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  // bin_ comes first so that its docker is found before one installed in /usr/bin or /bin.
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  ScopedEnv calls_env_{"FAKE_DOCKER_CALLS", calls_.string()};
  ScopedEnv sees_{"FAKE_DOCKER_SEES", tmp_.string()};
  service::Service service_{service::Options{.token = kToken}};
};

// These texts are compared whole with the logged lines, so a change of wording in the run has to
// be made here as well.
const std::string kFirst =
    "Asking Kestrova before measuring anything. The project stays on this computer.";
const std::string kReading = "Reading the zip on this computer. It is not uploaded.";
const std::string kStarting =
    "Starting a local container. Nothing from the project is sent to Kestrova.";
const std::string kInstalling = "Installing what the app needs inside the container.";
const std::string kPublishing = "The result is being published. The source is not.";
const std::string kDone =
    "The result is on your Kestrova account. The container and the local copy were removed.";

TEST_F(Stage, SampleWithAZipIsMeasuredThroughThePublishedPort) {
  TargetServer app(TargetServer::Always({}));
  ScopedEnv port("FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(app.Port()) + "\n");
  Ran got = execute(request("sample"));
  ASSERT_TRUE(got.verdict) << got.verdict.error().Text();
  EXPECT_EQ(*got.verdict, "That held for 5 people in a container on this computer.");
  // The ninth line, index 8, is compared with itself, so its text is free but it must exist. With
  // eight lines or fewer the size check avoids reading past the end, and the comparison still
  // fails because ten are expected.
  EXPECT_EQ(got.lines, (std::vector<std::string>{
                           kFirst, kReading, "The sample does not read the code.", kStarting,
                           kInstalling, "The app is up inside the local container.", kPublishing,
                           "Sending 5 people.", got.lines.size() > 8 ? got.lines[8] : "",
                           kDone}));
  EXPECT_EQ(app.Requests(), 20);  // the crowd went to the container, not to the target given

  SortedJson run = newestRun();
  EXPECT_EQ(run["verified"], true) << run["lastRefusal"];
  // The zip does hold a .env with a key, but the sample tier skips the scan, so nothing is found.
  EXPECT_EQ(run["findings"], SortedJson::array());
  // The container went while the work directory was still there; then it went too.
  const std::string c = calls();
  // The "sees" line must directly follow the rm line. Had the work directory gone first, there
  // would be no kestrova-src- entry to see.
  EXPECT_NE(c.find("rm\t-f\t" + name() + "\n  sees kestrova-src-"), std::string::npos) << c;
  EXPECT_EQ(workDirs(), std::vector<std::string>{});
}

// A failed start still yields a verdict and a published run. In these cases the stage returns
// without pushing a container action, so the expected rm has to come from startContainer itself.
TEST_F(Stage, AppThatDoesNotStartPublishesTheNotStartedRecords) {
  struct Case {
    const char* name;
    bool docker;              // on the search path
    const char* fail;         // the step that fails
    std::vector<std::string> stageLines;  // after the scan's
    bool removed;             // rm -f ran
  };
  const Case cases[] = {
      {"no docker", false, "",
       {"Docker is not installed. Install Docker, then run the test again. The files stay on this "
        "computer."},
       false},
      {"the container does not start", true, "run",
       {kStarting, "the local container did not start: no space left"}, true},
      {"the boot script fails", true, "exec",
       {kStarting, kInstalling, "the app did not start: no space left"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log outlives one pass of the loop. Left in place, the rm of the "run" case would satisfy
    // the check of the "exec" case. Removing a file that does not exist is no error, as on the
    // first pass.
    fs::remove(calls_);
    // The machine's own docker lives beside the other tools.
    const fs::path none = dir_.Path() / "empty";
    fs::create_directories(none);
    // With an empty directory as the whole search path, unpacking and scanning must still succeed,
    // so neither may depend on a program found through PATH.
    ScopedEnv path("PATH", c.docker ? bin_.string() + ":/usr/bin:/bin" : none.string());
    ScopedEnv fail("FAKE_DOCKER_FAIL", c.fail);
    ScopedEnv says("FAKE_DOCKER_SAYS", "no space left\n");

    Ran got = execute(request("full"));
    ASSERT_TRUE(got.verdict) << got.verdict.error().Text();
    EXPECT_EQ(*got.verdict, "The app did not start in the local container, so a crowd was not sent.");
    // The last line is the finding's title, ". " and its status: "Secret in a shipped env file"
    // and "fail".
    std::vector<std::string> want = {kFirst, kReading, "Reading the files on this computer.",
                                     "Secret in a shipped env file. fail"};
    want.insert(want.end(), c.stageLines.begin(), c.stageLines.end());
    want.insert(want.end(), {kPublishing, kDone});
    EXPECT_EQ(got.lines, want);

    SortedJson run = newestRun();
    EXPECT_EQ(run["verified"], true) << run["lastRefusal"];
    EXPECT_EQ(run["kinds"], SortedJson({"hello", "probe", "finish"}));
    ASSERT_EQ(run["findings"].size(), 1u);
    EXPECT_EQ(run["findings"][0]["detail"],
              ".env names a secret. The values were not copied into the report.");
    // Compares two booleans, so an rm that was not expected fails the case just as a missing one
    // does.
    EXPECT_EQ(calls().find("rm\t-f\t" + name()) != std::string::npos, c.removed) << calls();
    EXPECT_EQ(workDirs(), std::vector<std::string>{});
  }
}

// A zip of one folder, as a "compressed folder" or a code host's download
// makes it: that folder is what is read and what the container mounts, and
// the whole work directory still goes at the end.
TEST_F(Stage, ZipOfOneFolderIsReadAndMountedFromThatFolder) {
  // Replaces the zip that SetUp wrote.
  testutil::WriteZip(zip_, {{.name = "app-main", .dir = true},
                            {"app-main/index.html", "<p>hi</p>\n"},
                            {"app-main/.env", "API_KEY=abc\n"}});
  ScopedEnv fail("FAKE_DOCKER_FAIL", "exec");  // no crowd: only what was read and mounted counts
  Ran got = execute(request("full"));
  ASSERT_TRUE(got.verdict) << got.verdict.error().Text();
  // Guards the index below: the opening line, the reading of the zip and the reading of the files
  // come first, which puts the finding at index 3.
  ASSERT_GE(got.lines.size(), 4u);
  EXPECT_EQ(got.lines[3], "Secret in a shipped env file. fail");
  SortedJson run = newestRun();
  ASSERT_EQ(run["findings"].size(), 1u) << run.dump();
  // The path is ".env" and not "app-main/.env", because the scan's root is the folder itself.
  EXPECT_EQ(run["findings"][0]["detail"],
            ".env names a secret. The values were not copied into the report.");

  const std::string c = calls();
  const std::size_t mount = c.find("\t-v\t");
  ASSERT_NE(mount, std::string::npos) << c;
  // The marker "\t-v\t" is four characters long, so the value starts at mount + 4 and runs to the
  // next tab. With the marker at 10 and the next tab at 60, that is 46 characters from position
  // 14.
  const std::string volume = c.substr(mount + 4, c.find('\t', mount + 4) - mount - 4);
  EXPECT_TRUE(volume.starts_with((tmp_ / "kestrova-src-").string())) << volume;
  EXPECT_TRUE(volume.ends_with("/app-main:/opt/app")) << volume;
  EXPECT_EQ(workDirs(), std::vector<std::string>{});
}

// The failure comes when both resources are already on the undo list, the work directory pushed
// first and the container second. They have to be undone in reverse, since the container has the
// directory mounted.
TEST_F(Stage, RefusedAppNameRemovesTheContainerThenTheWorkDirectory) {
  Request req = request("full");
  req.App = "   ";  // the service refuses it, after the container is up
  Ran got = execute(req);
  ASSERT_FALSE(got.verdict);
  EXPECT_NE(got.verdict.error().Text().find("the app name is empty"), std::string::npos)
      << got.verdict.error().Text();
  EXPECT_EQ(got.lines.back(), "The app is up inside the local container.");
  const std::string c = calls();
  EXPECT_NE(c.find("rm\t-f\t" + name() + "\n  sees kestrova-src-"), std::string::npos) << c;
  EXPECT_EQ(workDirs(), std::vector<std::string>{});
}

TEST_F(Stage, SourceThatCannotBePreparedEndsTheRunBeforeAnythingIsRegistered) {
  struct Case {
    const char* name;
    std::string zip, git, error;
  };
  // An empty error accepts any message. The second case also gives an https git address: the zip
  // wins, so its absence must end the run and not fall back to a clone.
  const Case cases[] = {
      {"a git address that is not https", "", "http://example.invalid/app.git",
       "use an https git address"},
      {"a zip that is not there", (dir_.Path() / "missing.zip").string(), "https://x.invalid/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = request("full");
    req.ZipPath = c.zip;
    req.GitURL = c.git;
    Ran got = execute(req);
    ASSERT_FALSE(got.verdict);
    if (!c.error.empty()) {
      EXPECT_EQ(got.verdict.error().Text(), c.error);
    }
    // At most the opening line and one line of the preparation may have been logged.
    EXPECT_LE(got.lines.size(), 2u);
    EXPECT_EQ(got.lines.front(), kFirst);
    EXPECT_EQ(newestRun(), SortedJson::object());  // no run was opened
    EXPECT_FALSE(fs::exists(calls_));           // and docker never asked
    EXPECT_EQ(workDirs(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrova::localrun
