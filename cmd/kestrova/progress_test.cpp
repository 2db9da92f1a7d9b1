// Tests of the progress lines and of the updating line on a stand-in terminal.
#include "cmd/kestrova/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "internal/testutil/eventually.h"

namespace kestrova::cmd {
namespace {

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

}  // namespace
}  // namespace kestrova::cmd
