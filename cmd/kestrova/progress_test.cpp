// Tests of the progress lines and of the updating line on a stand-in terminal,
// alone and under a whole run of the command.
#include "cmd/kestrova/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "internal/localrun/run.h"
#include "internal/service/server.h"
#include "internal/testutil/child.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/target_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stream that the ticker thread writes while the test reads it.
class SharedStream {
 public:
  std::ostream& os() { return os_; }
  std::string text() {
    std::lock_guard lock(buf_.mu);
    return buf_.text;
  }

 private:
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu);
        text.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
  } buf_;
  std::ostream os_{&buf_};
};

bool waitFor(SharedStream& s, std::string_view what) {
  return testutil::Eventually([&] { return s.text().find(what) != std::string::npos; }, 10s);
}

TEST(Progress, LongStepShowsAnUpdatingLineThatIsWipedBeforeTheNextLine) {
  std::ostringstream out;
  SharedStream status;
  {
    Progress progress(out, &status.os(), 20ms);
    progress.Line("Installing what the app needs inside the container.");
    ASSERT_TRUE(waitFor(status, "\rInstalling what the app needs... 0 s\x1b[K"));
    progress.Line("The app is up inside the local container.");
    const std::string shown = status.text();
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");
    // A quick step draws nothing more.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status.text(), shown);
  }
  EXPECT_EQ(out.str(),
            "Installing what the app needs inside the container.\n"
            "The app is up inside the local container.\n");
}

TEST(Progress, WithoutATerminalOnlyTheLinesAreWritten) {
  std::ostringstream out;
  {
    Progress progress(out, nullptr, 1ms);
    progress.Line("Cloning the repository on this computer. The files are not uploaded.");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(out.str(), "Cloning the repository on this computer. The files are not uploaded.\n");
}

TEST(Progress, EndingDuringALongStepWipesTheUpdatingLine) {
  std::ostringstream out;
  SharedStream status;
  {
    Progress progress(out, &status.os(), 10ms);
    progress.Line("Starting a local container. Nothing from the project is sent to Kestrova.");
    ASSERT_TRUE(waitFor(status, "Starting the local container... "));
  }
  const std::string shown = status.text();
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");
}

// What the run tells of its clean-up outlasts what the lines say meanwhile,
// and ends when the run says so.
TEST(Progress, TheCleanUpIsTheStepShownUntilItIsOver) {
  std::ostringstream out;
  SharedStream status;
  const std::string removing = "\rRemoving the container and the local copy... 0 s\x1b[K";
  {
    Progress progress(out, &status.os(), 20ms);
    progress.Line("Installing what the app needs inside the container.");
    ASSERT_TRUE(waitFor(status, "Installing what the app needs... "));
    progress.Busy(localrun::kCleanupStep);
    // The step that was drawn goes at once, not at the next redraw.
    const std::string wiped = status.text();
    EXPECT_EQ(wiped.substr(wiped.size() - 4), "\r\x1b[K");
    ASSERT_TRUE(waitFor(status, removing));
    // A line written meanwhile starts no step of its own.
    progress.Line("Installing what the app needs inside the container.");
    const size_t mark = status.text().size();
    ASSERT_TRUE(testutil::Eventually(
        [&] { return status.text().find("the local copy... ", mark) != std::string::npos; }, 10s));
    EXPECT_EQ(status.text().find("Installing", mark), std::string::npos);
    progress.Busy({});
    const std::string shown = status.text();
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status.text(), shown);
  }
  EXPECT_EQ(out.str(),
            "Installing what the app needs inside the container.\n"
            "Installing what the app needs inside the container.\n");
}

// The program on a terminal, with a zip, the stand-in service, the stand-in
// docker and a loopback app: after its last line the run removes the
// container (the stand-in's "rm" takes three seconds) and the copy, and the
// updating line says so until the verdict.
TEST(Progress, ARunSaysOnTheUpdatingLineThatItIsCleaningUp) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "needs script(1) for a pseudo-terminal";
  constexpr const char* kToken = "progress-token";
  service::Service service{service::Options{.token = kToken}};
  ASSERT_TRUE(service.Start());
  testutil::TargetServer app(testutil::TargetServer::Always({}));
  testutil::TempDir dir;
  const fs::path bin = dir.Path() / "bin", tmp = dir.Path() / "tmp", zip = dir.Path() / "app.zip";
  fs::create_directories(bin);
  fs::create_directories(tmp);
  fs::copy_file(fs::path(KESTROVA_LOCALRUN_DIR) / "testdata" / "docker", bin / "docker");
  testutil::WriteZip(zip, {{"index.html", "<p>hi</p>\n"}});

  const std::string command = std::string("'") + KESTROVA_BIN + "' run --api '" + service.Origin() +
                              "' --token " + kToken + " --app Notes --tier sample --zip '" +
                              zip.string() + "'";
  auto got = testutil::RunChild({"/usr/bin/script", "-qec", command, "/dev/null"},
                                {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                 {"TMPDIR", tmp.string()},
                                 {"XDG_CONFIG_HOME", dir.Path().string()},
                                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                 {"KESTROVA_API", std::nullopt},
                                 {"KESTROVA_RUNNER_TOKEN", std::nullopt},
                                 {"FAKE_DOCKER_CALLS", (dir.Path() / "calls").string()},
                                 {"FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(app.Port()) + "\n"},
                                 {"FAKE_DOCKER_RM_WAITS", "3"}});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  // Standard output and error share the terminal: the last line, then the
  // updating line of the clean-up, wiped, then the verdict.
  const std::string last =
      "The result is on your Kestrova account. The container and the local copy were removed.\r\n";
  const size_t at = got.out.find(last);
  ASSERT_NE(at, std::string::npos) << got.out;
  const std::string after = got.out.substr(at + last.size());
  EXPECT_NE(after.find("\rRemoving the container and the local copy... 1 s\x1b[K"), std::string::npos)
      << after;
  EXPECT_TRUE(after.ends_with("\r\x1b[KThat held for 5 people in a container on this computer.\r\n"))
      << after;
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace kestrova::cmd
