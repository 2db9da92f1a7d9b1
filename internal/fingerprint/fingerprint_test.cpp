// Tests of the hardware record, its measurements and the machine identifier.
#include "internal/fingerprint/fingerprint.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/fingerprint/identity.h"
#include "internal/fingerprint/measure.h"
#include "internal/platform/platform.h"
#include "internal/testutil/temp_dir.h"

namespace kestrova::fingerprint {
namespace {
namespace fs = std::filesystem;

using testutil::ScopedEnv;
using testutil::TempDir;

// The whole text has to match, not a part of it, so a 33rd digit or a trailing line feed fails a
// pattern of 32 digits.
bool matches(const std::string &text, const char *pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Counts the processors in the affinity mask, which can be fewer than the computer has, for
// example under taskset. The -1 of a failed call can't pass for a real count.
int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return -1;
  return CPU_COUNT(&set);
}

// A megabyte here is 1048576 bytes: 16777216 bytes are 16 of them, so 0.5 s gives 32, and 3 s
// gives 5.33, cut to 5. A time of zero or less gives 0 instead of a division.
TEST(Mbps, TruncatesAndGivesZeroWithoutTime) {
  struct {
    int64_t bytes;
    double seconds;
    int64_t want;
  } cases[] = {
      {16777216, 0.5, 32},
      {16777216, 3, 5}, // 5.33
      {16777216, 0, 0},
      {16777216, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bytes << " bytes in " << c.seconds << " s");
    EXPECT_EQ(mbps(c.bytes, c.seconds), c.want);
  }
}

TEST(Collect, FillsTheRecordInItsFieldOrderAndLeavesNoFile) {
  TempDir tmp;
  // A fresh directory of the test's own, so that the emptiness check at the end sees nothing but
  // what the disk test left.
  ScopedEnv tmpdir("TMPDIR", tmp.Path().string());
  ScopedEnv zone("TZ", "NPT-5:45"); // a local zone with an odd offset from UTC

  const Json j = Collect().toJSON();

  std::vector<std::string> names;
  for (const auto &member : j.items())
    names.push_back(member.key());
  // Comparing whole vectors covers order, spelling and number, so a member that is moved, renamed
  // or added fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"cpuModel", "cpuCores", "memoryMb",
                                             "diskWriteMBps", "diskReadMBps",
                                             "os", "arch", "loopbackRps",
                                             "container", "collectedAt"}));
#if defined(__x86_64__)
  EXPECT_EQ(j["cpuModel"], "amd64");
  EXPECT_EQ(j["arch"], "amd64");
#endif
  EXPECT_EQ(j["cpuCores"], affinityCount());
  EXPECT_EQ(j["memoryMb"], 0);
  EXPECT_GT(j["diskWriteMBps"].get<int64_t>(), 0);
  EXPECT_GT(j["diskReadMBps"].get<int64_t>(), 0);
  EXPECT_NE(j["os"].get<std::string>(), "");
  EXPECT_GT(j["loopbackRps"].get<int64_t>(), 0);
  EXPECT_TRUE(j["container"].is_null());
  EXPECT_TRUE(matches(j["collectedAt"].get<std::string>(),
                      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
      << j["collectedAt"];
  EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the disk test left a file behind";
}

TEST(Collect, UnwritableTempDirGivesZeroDiskFiguresOnly) {
  // Root may create files in a directory whatever its mode, but not in /proc,
  // nor in a directory that does not exist.
  TempDir parent;
  for (const std::string& dir :
       {std::string("/proc"), (parent.Path() / "missing").string()}) {
    SCOPED_TRACE(dir);
    ScopedEnv tmpdir("TMPDIR", dir);

    const Hardware hw = Collect();

    // The measurement must not create the missing directory to get its figures.
    EXPECT_FALSE(fs::exists(parent.Path() / "missing"));
    EXPECT_EQ(hw.DiskWriteMBps, 0);
    EXPECT_EQ(hw.DiskReadMBps, 0);
    // A failed disk test costs only its own two figures; the rest of the record is still filled
    // in.
    EXPECT_GT(hw.CPUCores, 0);
    EXPECT_NE(hw.OS, "");
    EXPECT_NE(hw.Arch, "");
    EXPECT_GT(hw.LoopbackRPS, 0);
    EXPECT_NE(hw.CollectedAt, "");
  }
}

TEST(Collect, OsIsEmptyTextWhereUnameIsMissing) {
  TempDir empty;
  // The search path is one empty directory, so no program can be found by its bare name.
  ScopedEnv path("PATH", empty.Path().string());

  const Json j = Collect().toJSON();

  // Null would be a different answer from empty text, so the type is checked before the value.
  ASSERT_TRUE(j["os"].is_string());
  EXPECT_EQ(j["os"], "");
}

TEST(DiskBench, FailedWriteGivesZerosAndRemovesTheFile) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.Path().string());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < (2u << 20))
    GTEST_SKIP();
  rlimit small = old;
  // Only the soft limit goes down, to 1 MiB; the hard one stays, so the old value can be put back
  // without privileges.
  small.rlim_cur = 1 << 20; // the first block fits, the second write fails
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
  // the write returns an error instead, and that is the path under test.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  const auto figures = diskBench();

  // Limit and handler belong to the whole process, so both are restored before the checks and
  // before any later test writes a file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  // The block that did fit yields no partial figure: one failed write makes both figures zero.
  EXPECT_EQ(figures, (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the disk test left a file behind";
}

// Writes counted over 200 ms become a rate per second by multiplying by 5, so 1000 writes would
// give 5000.
TEST(Loopback, GivesAMultipleOfFive) {
  const int64_t rps = loopback();
  EXPECT_GT(rps, 0);
  EXPECT_EQ(rps % 5, 0);
}

// Trimming touches only the ends: the two spaces between the words stay. A non-zero exit discards
// what was already printed, and a program that can't be started gives the same empty text.
TEST(Output, GivesTrimmedStandardOutputOrNothing) {
  struct {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"printf", {" \t two  words \r\n\n"}, "two  words"},
      {"sh", {"-c", "echo printed; exit 3"}, ""},
      {"kestrova-no-such-program", {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output(c.name, c.args), c.want);
  }
}

// The expected values are fixed text, so a change to the prefix, the digest or the length kept,
// which would give existing computers a new identifier, fails here.
TEST(MachineIDFrom, IsTheHeadOfTheDigestOfPrefixAndText) {
  // Digests of "kestrova-machine\n" + text, computed outside this program.
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"windows/amd64/amd64", "e6d89792fb4961dc64975d289e8a2440"},
      {"linux/amd64/amd64", "ff93cb9233d08fee426ed1e7c5f4685e"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(machineIDFrom(c.text), c.want);
    EXPECT_EQ(machineIDFrom(c.text), machineIDFrom(c.text));
  }
}

TEST(MachineIDFrom, TheWholeTextCountsWithItsInnerSpacing) {
  const std::string guid = "4c4c4544-0031-3610-8052-b7c04f4e4a32";
  const std::string whole =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    "
      "MachineGuid    REG_SZ    " +
      guid;
  std::string unixLines = whole;
  // Drops the only carriage return, so the two texts differ in a single character.
  unixLines.erase(unixLines.find('\r'), 1);

  EXPECT_TRUE(matches(machineIDFrom(whole), "[0-9a-f]{32}"));
  // The identifier comes from the full registry answer; picking the GUID out of it first would
  // change the result.
  EXPECT_NE(machineIDFrom(whole), machineIDFrom(guid));
  EXPECT_NE(machineIDFrom(whole), machineIDFrom(unixLines));
}

TEST(MachineID, IsStableAndHex) {
  const std::string id = MachineID();
  EXPECT_TRUE(matches(id, "[0-9a-f]{32}")) << id;
  EXPECT_EQ(MachineID(), id);
}

// Any text from the system passes through unchanged, line break and inner spaces included; only
// empty text selects the fallback.
TEST(IdentityFrom, FallsBackOnlyWhenTheSystemGivesNothing) {
  struct {
    const char *what;
    std::string systemText;
    std::string want;
  } cases[] = {
      {"a machine-id", "0123456789abcdef0123456789abcdef",
       "0123456789abcdef0123456789abcdef"},
      {"a registry answer with inner spacing",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid"},
      {"nothing", "", fallbackIdentity()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(identityFrom(c.systemText), c.want);
  }
}

#if defined(__x86_64__)
// The fallback is the system's name and then the architecture twice, the same form as the texts
// digested in the MachineIDFrom cases. The literal architecture ties this test to x86-64 builds.
TEST(FallbackIdentity, NamesThisBuild) {
  EXPECT_EQ(fallbackIdentity(), std::string(platform::OSName()) + "/amd64/amd64");
}
#endif

} // namespace
} // namespace kestrova::fingerprint
