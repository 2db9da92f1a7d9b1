// Tests of the saved settings in a temporary configuration directory.
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/testutil/files.h"
#include "internal/testutil/temp_dir.h"

namespace kestrova::config {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// Runs Save and Load against real files in a temporary folder that environment variables select,
// and checks the files as well as the values returned. With no session bus address the token goes
// to a file beside config.json, so both halves of a save can be inspected. The last test overlaps
// saves and loads on two threads to check that an origin and its token stay paired.
class Settings : public ::testing::Test {
 protected:
  // Has to stay the first member: members are initialised in declaration order, and xdg and
  // runtime read its path.
  TempDir home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", home.Path().string()};
  // No desktop keyring, so the token's store is the file these tests read.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", home.Path().string()};
  fs::path file() const { return home.Path() / "kestrova" / "config.json"; }
  fs::path tokenFile() const { return home.Path() / "kestrova" / "token"; }
};

TEST(Path, FollowsTheUsersConfigurationDirectory) {
  TempDir home;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(Path(), fs::path("/x/conf/kestrova/config.json"));
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv h("HOME", home.Path().string());
    EXPECT_EQ(Path(), home.Path() / ".config/kestrova/config.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    // With neither variable set the path is relative, so it depends on the working directory.
    EXPECT_EQ(Path(), fs::path("kestrova/config.json"));
  }
}

TEST_F(Settings, SaveThenLoadKeepsTheTokenOutOfTheFile) {
  auto stored = Save({"https://example.test/certify", "  secret token "});
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->fallbackFile, tokenFile());  // which login names to the user
  Saved got = Load();
  EXPECT_EQ(got.API, "https://example.test/certify");
  EXPECT_EQ(got.Token, "secret token");  // stored as given, read trimmed

  const std::string text = testutil::ReadFile(file());
  // The whole text is compared: two-space indent, no line feed at the end, and "api" as the sole
  // member.
  EXPECT_EQ(text, "{\n  \"api\": \"https://example.test/certify\"\n}");
  EXPECT_EQ(text.find("secret"), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(tokenFile().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Settings, LoadToleratesWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::string content;
    std::string api, token;
  };
  // No token has been stored here, so an expected token can come only from the file. "Token" is
  // found by the match that ignores case, the number 5 is found but reads as empty because it is
  // not a string, and the array is skipped because it is not an object.
  const Case kCases[] = {
      {"not JSON at all", "api = x", "", ""},
      {"token of the wrong type", R"({"api":"https://a.test","token":5})", "https://a.test", ""},
      {"null members", R"({"api":null,"token":null})", "", ""},
      {"names in capitals", R"({"API":"https://b.test","Token":"t"})", "https://b.test", "t"},
      {"an older file with a plain token", R"({"api":"https://c.test","token":"plain"})",
       "https://c.test", "plain"},
      {"a JSON array", "[1,2]", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(file(), c.content);
    Saved got = Load();
    EXPECT_EQ(got.API, c.api);
    EXPECT_EQ(got.Token, c.token);
  }
}

TEST_F(Settings, MissingOrUnreadableFileLoadsEmpty) {
  Saved got = Load();
  EXPECT_EQ(got.API, "");
  EXPECT_EQ(got.Token, "");
  fs::create_directories(file());  // a directory where the file should be
  got = Load();
  EXPECT_EQ(got.API, "");
}

TEST_F(Settings, SaveMovesAPlainTokenIntoTheStore) {
  testutil::WriteFile(file(), R"({"api":"https://old.test","token":"plain"})");
  ASSERT_TRUE(Save({"https://new.test", "stored"}));
  EXPECT_EQ(testutil::ReadFile(file()).find("plain"), std::string::npos);
  EXPECT_EQ(Load().Token, "stored");

  // An empty token leaves none: neither the store nor the old plain member.
  testutil::WriteFile(file(), R"({"api":"https://old.test","token":"plain"})");
  // The store still holds "stored" from the save above and the file has a plain token again, so
  // the final Load is empty only if both are gone.
  auto none = Save({"https://new.test", ""});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->fallbackFile, fs::path());
  EXPECT_FALSE(fs::exists(tokenFile()));
  EXPECT_EQ(Load().Token, "");
}

TEST_F(Settings, SecondSaveReplacesBoth) {
  ASSERT_TRUE(Save({"https://one.test", "one"}));
  ASSERT_TRUE(Save({"https://two.test", "two"}));
  Saved got = Load();
  EXPECT_EQ(got.API, "https://two.test");
  EXPECT_EQ(got.Token, "two");
}

// Folders that cannot be made, by root either.
TEST_F(Settings, SaveFailsWithTheMkdirErrorWhenTheDirectoryCannotBeMade) {
  testutil::WriteFile(home.Path() / "blocked", "a file, not a directory");
  // The relative target resolves inside home, so the link leads back to itself.
  fs::create_directory_symlink("loop", home.Path() / "loop");  // a link to itself
  struct Case {
    const char* name;
    fs::path configDir;
    std::string reason;
  };
  // Each folder is the parent of the "kestrova" directory that Save makes, so even the first row
  // meets the obstacle on the way to its target.
  const Case kCases[] = {
      {"a file in place of the folder", home.Path() / "blocked", "Not a directory"},
      {"a file further up", home.Path() / "blocked" / "conf", "Not a directory"},
      {"a symbolic-link loop", home.Path() / "loop", "Too many levels of symbolic links"},
      {"a link loop further up", home.Path() / "loop" / "conf", "Too many levels of symbolic links"},
      {"a name too long", home.Path() / std::string(300, 'n'), "File name too long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's value for this row; Path reads the variable on each call, so Save and
    // Load both follow it.
    ScopedEnv xdg2("XDG_CONFIG_HOME", c.configDir.string());
    auto got = Save({"https://a.test", "t"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "mkdir " + (c.configDir / "kestrova").string() + ": " + c.reason);
    EXPECT_EQ(Load().API, "");  // and loading from there finds nothing, quietly
  }
}

TEST_F(Settings, ALoadDuringSavesSeesOneWholeSave) {
  // Gives the reader a matching pair from the start; with nothing saved, the empty origin would
  // count as a mismatch.
  ASSERT_TRUE(Save({"https://0.test", "0"}));
  // The writer says it is done on every path, a failed save included, and
  // stops when the reader gives up, so neither side can wait for ever.
  std::atomic<bool> done{false}, gaveUp{false};
  std::string failure;  // the writer's, read after the join
  std::thread writer([&] {
    for (int i = 1; i <= 200 && !gaveUp; ++i) {
      const std::string n = std::to_string(i);
      if (auto saved = Save({"https://" + n + ".test", n}); !saved) {
        failure = "save " + n + ": " + saved.error().Text();
        break;
      }
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int mismatches = 0;
  while (!done) {
    if (std::chrono::steady_clock::now() > deadline) {
      gaveUp = true;
      break;
    }
    Saved got = Load();
    if (got.API != "https://" + got.Token + ".test") ++mismatches;
  }
  // Must come before the checks: it makes the writer's plain string ready to read, and a thread
  // still joinable when destroyed ends the process.
  writer.join();
  EXPECT_FALSE(gaveUp) << "the saves had not ended after a minute";
  EXPECT_EQ(failure, "");
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kestrova::config
