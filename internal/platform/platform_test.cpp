#include "internal/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

class Dir : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrova-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Dir, TokenStoreIsOwnerOnlyAndEmptyRemoves) {
  EXPECT_EQ(LoadToken(dir), std::nullopt);
  ASSERT_TRUE(StoreToken(dir, " a token "));
  EXPECT_EQ(LoadToken(dir), " a token ");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(StoreToken(dir, ""));
  EXPECT_EQ(LoadToken(dir), std::nullopt);
  EXPECT_TRUE(StoreToken(dir, ""));  // nothing to remove is fine
}

TEST_F(Dir, WriteFileAtomicLeavesNoTemporaryBehind) {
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

TEST(LogicalCPUs, CountsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(LogicalCPUs(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace kestrova::platform
