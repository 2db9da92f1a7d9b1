// Tests of source preparation: real zips unpacked and real git repositories
// cloned into fresh work directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/localrun/source.h"
#include "internal/platform/platform.h"
#include "internal/testutil/files.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::localrun {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

constexpr const char* kZipLine = "Reading the zip on this computer. It is not uploaded.";
constexpr const char* kGitLine = "Cloning the repository on this computer. The files are not uploaded.";

using Entry = testutil::ZipEntry;

// Writes a zip of `entries`, stored uncompressed so that tests can find and
// change their bytes.
void writeZip(const fs::path& path, const std::vector<Entry>& entries) {
  testutil::WriteZip(path, entries, {.stored = true});
}

// Replaces every occurrence of `from` in the file by `to` (same length).
void patch(const fs::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string data = testutil::ReadFile(path);
  size_t found = 0;
  for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1)) {
    data.replace(at, to.size(), to);
    ++found;
  }
  ASSERT_GT(found, 0u) << from;
  testutil::WriteFile(path, data);
}

// Sets the uncompressed size that the central directory records for every
// entry, leaving the data as it is.
void recordSize(const fs::path& path, std::uint32_t size) {
  std::string data = testutil::ReadFile(path);
  const std::string header("PK\x01\x02", 4);
  size_t found = 0;
  for (size_t at = data.find(header); at != std::string::npos; at = data.find(header, at + 1)) {
    for (int i = 0; i < 4; ++i) data[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    ++found;
  }
  ASSERT_GT(found, 0u);
  testutil::WriteFile(path, data);
}

// Each test gets a private temporary directory, so that work directories
// left behind can be counted.
class PrepareSource : public ::testing::Test {
 protected:
  TempDir scratch;
  fs::path tmp = makeDir(scratch.Path() / "tmp");
  ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  std::vector<std::string> lines;
  Log log = [this](std::string_view line) { lines.emplace_back(line); };

  static fs::path makeDir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }

  int workDirs() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("kestrova-src-")) ++n;
    return n;
  }

  // Runs git for a fixture, without the user's or the system's settings.
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", "user.name=test", "-c", "user.email=test@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    platform::Ran ran = platform::Run("git", all, {.limit = std::chrono::seconds(60)});
    ASSERT_TRUE(ran.status) << ran.output;
  }
};

TEST_F(PrepareSource, UnpacksEachEntryWhereItsCleanedNameLeads) {
  const fs::path zip = scratch.Path() / "app.zip";
  writeZip(zip, {
                    {"../../x.txt", "climbed"},
                    {"/srv/x.txt", "absolute"},
                    {"site", "", true},
                    {"site/index.html", "<p>hi</p>"},
                    {"a/b/c.txt", "deep"},
                    {"marked", "", false, S_IFDIR | 0700},
                    {"dup.txt", "first"},
                    {"dup.tx2", "second"},
                    {"link", "/etc/passwd", false, S_IFLNK | 0777},
                    {"script.sh", "#!/bin/sh\n", false, S_IFREG | 0700},
                    {"tool", "#!/bin/sh\n", false, S_IFREG | 06777},
                    {"sticky", "x", false, S_IFREG | 01010},
                    {"untyped", "x", false, 0755},
                });
  patch(zip, "dup.tx2", "dup.txt");  // the same name twice in the archive

  mode_t old = ::umask(0077);  // the modes must not depend on it
  auto prepared = prepareSource(zip.string(), "", log);
  ::umask(old);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(lines, std::vector<std::string>{kZipLine});
  const fs::path dir = prepared->dir;
  EXPECT_EQ(dir.parent_path(), tmp);
  EXPECT_TRUE(dir.filename().string().starts_with("kestrova-src-"));

  // Every path below the work directory: its content, or nullopt for a directory.
  std::map<std::string, std::optional<std::string>> want = {
      {"x.txt", "climbed"},         {"srv", std::nullopt},
      {"srv/x.txt", "absolute"},    {"site", std::nullopt},
      {"site/index.html", "<p>hi</p>"}, {"a", std::nullopt},
      {"a/b", std::nullopt},        {"a/b/c.txt", "deep"},
      {"marked", std::nullopt},     {"dup.txt", "second"},
      {"link", "/etc/passwd"},      {"script.sh", "#!/bin/sh\n"},
      {"tool", "#!/bin/sh\n"},       {"sticky", "x"},
      {"untyped", "x"},
  };
  // Of a regular file's recorded mode only the execute bits are kept; a
  // link, a folder or a mode without a file type gets none.
  const std::map<std::string, fs::perms> executable = {
      {"script.sh", fs::perms(0744)}, {"tool", fs::perms(0755)}, {"sticky", fs::perms(0654)}};
  std::map<std::string, std::optional<std::string>> got;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    SCOPED_TRACE(rel);
    fs::file_status st = fs::symlink_status(e.path());
    if (fs::is_directory(st)) {
      EXPECT_EQ(st.permissions(), fs::perms(0755));
      got[rel] = std::nullopt;
    } else {
      EXPECT_TRUE(fs::is_regular_file(st));
      auto mode = executable.find(rel);
      EXPECT_EQ(st.permissions(), mode == executable.end() ? fs::perms(0644) : mode->second);
      got[rel] = testutil::ReadFile(e.path());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(scratch.Path() / "x.txt"));

  prepared->clean();
  EXPECT_FALSE(fs::exists(dir));
}

// A zip of a folder, as a user's tools and a code host's download make it:
// that folder is the project, and the work directory around it still goes.
TEST_F(PrepareSource, ZipWithOneFolderAtItsTopIsReadFromThatFolder) {
  const fs::path src = makeDir(scratch.Path() / "src");
  testutil::WriteFile(src / "site" / "index.html", "<p>hi</p>");
  testutil::WriteFile(src / "site" / "bin" / "serve", "#!/bin/sh\n");
  fs::permissions(src / "site" / "bin" / "serve", fs::perms(0755));
  const fs::path zip = scratch.Path() / "site.zip";
  auto byTool = [&](testutil::ZipTool tool) {
    return [&, tool] { testutil::ZipFolder(tool, src, "site", zip); };
  };
  struct Case {
    std::string what;
    std::function<void()> make;  // writes `zip`
    std::string project;                    // the folder read, "" for the work directory
    std::map<std::string, unsigned> files;  // in the project, with their modes
  } cases[] = {
      {"zip -r site.zip site", byTool(testutil::ZipTool::InfoZip), "site",
       {{"index.html", 0644}, {"bin/serve", 0755}}},
      {"shutil.make_archive", byTool(testutil::ZipTool::Python), "site",
       {{"index.html", 0644}, {"bin/serve", 0755}}},
      {"names that clean into one folder, without folder entries",
       [&] { writeZip(zip, {{"./site//index.html", "hi"}, {"/site/x/../a.txt", "a"}}); }, "site",
       {{"index.html", 0644}, {"a.txt", 0644}}},
      {"folder entries only", [&] { writeZip(zip, {{"site", "", true}, {"site/empty", "", true}}); },
       "site", {}},
      {"two folders at the top", [&] { writeZip(zip, {{"a/x.txt", "x"}, {"b/y.txt", "y"}}); }, "",
       {{"a/x.txt", 0644}, {"b/y.txt", 0644}}},
      {"a folder and a file beside it",
       [&] { writeZip(zip, {{"site/index.html", "hi"}, {"README", "r"}}); }, "",
       {{"site/index.html", 0644}, {"README", 0644}}},
      {"a name that climbs out of the folder",
       [&] { writeZip(zip, {{"site/index.html", "hi"}, {"site/../../up.txt", "u"}}); }, "",
       {{"site/index.html", 0644}, {"up.txt", 0644}}},
      {"one file", [&] { writeZip(zip, {{"site", "not a folder"}}); }, "", {{"site", 0644}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(zip);
    c.make();
    auto prepared = prepareSource(zip.string(), "", log);
    ASSERT_TRUE(prepared) << prepared.error().Text();
    const fs::path work = c.project.empty() ? prepared->dir : prepared->dir.parent_path();
    EXPECT_EQ(work.parent_path(), tmp);
    EXPECT_TRUE(work.filename().string().starts_with("kestrova-src-")) << work;
    EXPECT_EQ(prepared->dir, c.project.empty() ? work : work / c.project);
    for (const auto& [file, mode] : c.files) {
      const fs::file_status st = fs::symlink_status(prepared->dir / file);
      EXPECT_TRUE(fs::is_regular_file(st)) << file;
      EXPECT_EQ(st.permissions(), fs::perms(mode)) << file;
    }
    prepared->clean();
    EXPECT_EQ(workDirs(), 0);
  }
}

TEST_F(PrepareSource, ZipOfExactlyTheLimitIsUnpackedAndOneByteMoreIsRefusedUnread) {
  // A stored entry of zeros read from a sparse file, sized so that the
  // archive is exactly the limit.
  const fs::path data = scratch.Path() / "zeros";
  auto zipOf = [&](std::uintmax_t bytes, const fs::path& zip) {
    { std::ofstream(data, std::ios::binary); }
    fs::resize_file(data, bytes);
    writeZip(zip, {{.name = "big.bin", .from = data}});
  };
  const fs::path small = scratch.Path() / "small.zip";
  zipOf(1000, small);
  const std::uintmax_t overhead = fs::file_size(small) - 1000;
  const std::uintmax_t payload = kMaxZipBytes - overhead;
  const fs::path zip = scratch.Path() / "limit.zip";
  zipOf(payload, zip);
  fs::remove(data);
  ASSERT_EQ(fs::file_size(zip), kMaxZipBytes);

  auto prepared = prepareSource(zip.string(), "", log);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(fs::file_size(prepared->dir / "big.bin"), payload);
  prepared->clean();

  // One more byte: refused on its size alone, so the reader's view of the
  // changed archive never matters.
  std::ofstream(zip, std::ios::binary | std::ios::app) << 'x';
  lines.clear();
  auto refused = prepareSource(zip.string(), "", log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the zip has to be under 200 MB");
  EXPECT_EQ(lines, std::vector<std::string>{kZipLine});
  EXPECT_EQ(workDirs(), 0);
}

TEST_F(PrepareSource, FailedZipLeavesNoWorkDirectory) {
  const fs::path zip = scratch.Path() / "app.zip";
  struct Case {
    std::string what;
    std::function<void()> make;  // writes `zip`
    std::string wantPrefix, wantSuffix;
  } cases[] = {
      {"missing file", [&] {}, "read " + zip.string() + ": ", "No such file or directory"},
      {"not a zip", [&] { testutil::WriteFile(zip, "just some text, long enough to be looked at\n"); },
       "Not a zip archive", ""},
      {"checksum mismatch",
       [&] {
         writeZip(zip, {{"a.txt", "before MARKER after"}});
         patch(zip, "MARKER", "MARKEX");
       },
       "CRC error", ""},
      {"recorded sizes past the guard",
       [&] {
         writeZip(zip, {{"a", "1"}, {"b", "2"}});
         recordSize(zip, 0xF0000000u);
       },
       "the zip unpacks to more than 4 GiB", ""},
      {"a file where a directory stands",
       [&] { writeZip(zip, {{"a", "", true}, {"a", "file"}}); },
       "open ", "/a: Is a directory"},
      {"a directory where a file stands",
       [&] { writeZip(zip, {{"a", "file"}, {"a/b.txt", "x"}}); },
       "mkdir ", "/a: File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(zip);
    c.make();
    lines.clear();
    auto prepared = prepareSource(zip.string(), "https://example.invalid/ignored", log);
    ASSERT_FALSE(prepared);
    const std::string& text = prepared.error().Text();
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
    EXPECT_TRUE(text.ends_with(c.wantSuffix)) << text;
    if (c.wantSuffix.empty()) {
      EXPECT_EQ(text, c.wantPrefix);
    }
    EXPECT_EQ(lines, std::vector<std::string>{kZipLine});
    EXPECT_EQ(workDirs(), 0);
  }
}

// A zip of `count` empty, uncompressed files, a thousand to a folder, the
// way a shipped dependency tree holds many small files.
void writeManyFiles(const fs::path& zip, int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({.name = std::to_string(i / 1000) + "/" + std::to_string(i % 1000)});
  writeZip(zip, entries);
}

TEST_F(PrepareSource, ProjectOfMoreThanAHundredThousandFilesIsUnpacked) {
  const fs::path zip = scratch.Path() / "many.zip";
  writeManyFiles(zip, 100'001);
  auto prepared = prepareSource(zip.string(), "", log);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_TRUE(fs::is_regular_file(prepared->dir / "0" / "0"));
  EXPECT_TRUE(fs::is_regular_file(prepared->dir / "100" / "0"));  // the last entry
  EXPECT_EQ(std::distance(fs::directory_iterator(prepared->dir / "99"), fs::directory_iterator()), 1000);
  prepared->clean();
  EXPECT_EQ(workDirs(), 0);
}

// A stop asked for while a zip is unpacked ends it before its next entry:
// the preparation fails and leaves no work directory. (The console's case,
// a stop in the middle of a large zip, is in cmd/kestrova's interrupt test.)
TEST_F(PrepareSource, StoppedUnpackingWritesNoMoreAndLeavesNoWorkDirectory) {
  const fs::path zip = scratch.Path() / "many.zip";
  writeManyFiles(zip, 2'000);
  StopRequest stop;
  stop.Request();
  const fs::path dest = makeDir(scratch.Path() / "dest");
  auto unpacked = unzip(zip, dest, &stop);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().Text(), "stopped");
  EXPECT_TRUE(fs::is_empty(dest));

  auto prepared = prepareSource(zip.string(), "", log, &stop);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Text(), "stopped");
  EXPECT_EQ(workDirs(), 0);
}

TEST_F(PrepareSource, WorkDirectoryThatCannotBeMadeIsThePlatformsError) {
  ScopedEnv missing("TMPDIR", (scratch.Path() / "missing").string());
  auto prepared = prepareSource("app.zip", "", log);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Text(),
            "make a directory in " + (scratch.Path() / "missing").string() +
                ": No such file or directory");
  EXPECT_TRUE(lines.empty());
}

TEST(SafeJoin, KeepsEveryNameInsideTheRoot) {
  struct Case {
    std::string name;
    std::string want;  // relative to the root; empty: the root itself
  } cases[] = {
      {"a.txt", "a.txt"},          {"../../x.txt", "x.txt"},   {"/srv/x.txt", "srv/x.txt"},
      {"a//b/./c", "a/b/c"},       {"a/../../b", "b"},         {"a/b/../c/", "a/c"},
      {"..", ""},                  {"/", ""},                  {"", ""},
      {"a\\..\\b", "a\\..\\b"},  // a backslash is part of a name here
  };
  const fs::path root = "/work/kestrova-src-abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = safeJoin(root, c.name);
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(target->string(), c.want.empty() ? root.string() : root.string() + "/" + c.want);
  }
}

TEST(AllowedGit, TakesHttpsAndScpAddressesOnly) {
  struct Case {
    std::string raw;
    bool want;
  } cases[] = {
      {"https://example.invalid/app", true},
      {" \tHTTPS://example.invalid/app \n", true},
      {"git@example.invalid:name/app.git", true},
      {"GIT@example.invalid:name/app.git", true},
      {"http://example.invalid/app", false},
      {"ssh://git@example.invalid/app", false},
      {"file:///srv/app", false},
      {"https:/example.invalid", false},
      {"/srv/app", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowedGit(c.raw), c.want) << "[" << c.raw << "]";
  }
}

TEST_F(PrepareSource, RefusedGitAddressSendsNoLine) {
  for (const std::string url : {"http://example.invalid/app", "ssh://example.invalid/app",
                                "file:///srv/app", ""}) {
    SCOPED_TRACE(url);
    auto prepared = prepareSource("", url, log);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Text(), "use an https git address");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(workDirs(), 0);
  }
}

TEST_F(PrepareSource, ZipWinsOverGitAddress) {
  const fs::path zip = scratch.Path() / "app.zip";
  writeZip(zip, {{"index.html", "hi"}});
  auto prepared = prepareSource(zip.string(), "https://example.invalid/app", log);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(lines, std::vector<std::string>{kZipLine});
  EXPECT_EQ(prepared->dir.parent_path(), tmp);
  EXPECT_EQ(testutil::ReadFile(prepared->dir / "index.html"), "hi");
  prepared->clean();
}

// git itself cannot show what it was given, so a stand-in records its
// arguments; the blanks around the address must reach it.
TEST_F(PrepareSource, GitGetsTheAddressAsWrittenAndTheCloneDirectory) {
  const fs::path bin = makeDir(scratch.Path() / "bin");
  const fs::path argsFile = scratch.Path() / "args";
  testutil::WriteFile(bin / "git", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.string() +
                             "'\nmkdir \"$5\"\n");
  fs::permissions(bin / "git", fs::perms(0755));
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  const std::string url = " HTTPS://example.invalid/app ";
  auto prepared = prepareSource("", url, log);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(lines, std::vector<std::string>{kGitLine});
  EXPECT_EQ(prepared->dir.filename(), "repo");
  const fs::path work = prepared->dir.parent_path();
  EXPECT_EQ(work.parent_path(), tmp);
  EXPECT_EQ(testutil::ReadFile(argsFile), "clone\n--depth\n1\n" + url + "\n" + prepared->dir.string() + "\n");
  prepared->clean();
  EXPECT_FALSE(fs::exists(work));
}

// A real repository behind an https address: git's insteadOf, set through
// the environment, sends the address to a local path.
class PrepareSourceFromGit : public PrepareSource {
 protected:
  const std::string url = "https://example.invalid/app";
  ScopedEnv home{"HOME", scratch.Path().string()};
  ScopedEnv noSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  std::optional<ScopedEnv> count, key, value;

  void redirectTo(const fs::path& repo) { redirectToBase("file://" + repo.string()); }

  // To a plain-http server on loopback, which git reaches where the address
  // rule lets no http address through.
  void redirectToBase(const std::string& base, std::optional<std::string> helper = std::nullopt) {
    count.emplace("GIT_CONFIG_COUNT", helper ? "2" : "1");
    key.emplace("GIT_CONFIG_KEY_0", "url." + base + ".insteadOf");
    value.emplace("GIT_CONFIG_VALUE_0", url);
    if (helper) {
      helperKey.emplace("GIT_CONFIG_KEY_1", "credential.helper");
      helperValue.emplace("GIT_CONFIG_VALUE_1", *helper);
    }
  }
  std::optional<ScopedEnv> helperKey, helperValue;
};

// Asks for a name and password, and lets in only the one that a credential
// helper below gives; past that, there is no repository.
testutil::Reply passwordWall(const testutil::Received& r) {
  if (r.Header("authorization") == "Basic cnVubmVyOnNlY3JldA==")  // runner:secret
    return {.status = 404, .body = "no repository here", .contentType = "text/plain"};
  return {.status = 401, .body = "who are you", .contentType = "text/plain",
          .headers = {{"WWW-Authenticate", "Basic realm=\"app\""}}};
}

// Nobody can answer a question of git's: it gives up at once with its own
// words instead of waiting (the program under a terminal shows the wait,
// in cmd_test).
TEST_F(PrepareSourceFromGit, RepositoryThatWantsAPasswordFailsWithGitsWords) {
  testutil::LoopbackServer server(passwordWall);
  redirectToBase(server.Origin() + "/app");
  auto prepared = prepareSource("", url, log);
  ASSERT_FALSE(prepared);
  const std::string& text = prepared.error().Text();
  EXPECT_TRUE(text.starts_with("git clone failed: ")) << text;
  EXPECT_NE(text.find("fatal: could not read Username for '" + server.Origin() +
                      "': terminal prompts disabled"),
            std::string::npos)
      << text;
  EXPECT_EQ(workDirs(), 0);
  EXPECT_FALSE(server.Requests().empty());
}

// The user's own ways of answering still work: a credential helper's name
// and password reach the server.
TEST_F(PrepareSourceFromGit, CredentialHelperStillAnswersForTheUser) {
  testutil::LoopbackServer server(passwordWall);
  redirectToBase(server.Origin() + "/app",
                 "!f() { test \"$1\" = get && printf 'username=runner\\npassword=secret\\n'; }; f");
  auto prepared = prepareSource("", url, log);
  ASSERT_FALSE(prepared);
  const std::string& text = prepared.error().Text();
  EXPECT_EQ(text.find("could not read"), std::string::npos) << text;
  EXPECT_NE(text.find("not found"), std::string::npos) << text;
  int admitted = 0;
  for (const testutil::Received& r : server.Requests())
    if (!r.Header("authorization").empty()) ++admitted;
  EXPECT_GT(admitted, 0);
  EXPECT_EQ(workDirs(), 0);
}

TEST_F(PrepareSourceFromGit, ShallowCloneOfARealRepository) {
  const fs::path origin = scratch.Path() / "origin";
  git({"init", "-q", origin.string()});
  testutil::WriteFile(origin / "index.html", "one");
  git({"-C", origin.string(), "add", "index.html"});
  git({"-C", origin.string(), "commit", "-q", "-m", "one"});
  testutil::WriteFile(origin / "index.html", "two");
  git({"-C", origin.string(), "commit", "-q", "-am", "two"});
  redirectTo(origin);

  auto prepared = prepareSource("", url, log);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(lines, std::vector<std::string>{kGitLine});
  EXPECT_EQ(prepared->dir.filename(), "repo");
  EXPECT_EQ(testutil::ReadFile(prepared->dir / "index.html"), "two");
  EXPECT_TRUE(fs::exists(prepared->dir / ".git" / "shallow"));  // --depth 1 took effect
  const fs::path work = prepared->dir.parent_path();
  prepared->clean();
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(PrepareSourceFromGit, FailedCloneGivesGitsOwnWordsTrimmed) {
  redirectTo(scratch.Path() / "no-such-repository");
  auto prepared = prepareSource("", url, log);
  ASSERT_FALSE(prepared);
  const std::string& text = prepared.error().Text();
  EXPECT_TRUE(text.starts_with("git clone failed: ")) << text;
  EXPECT_NE(text.find("fatal: "), std::string::npos) << text;
  EXPECT_NE(text.find("no-such-repository"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n")) << text;
  EXPECT_EQ(lines, std::vector<std::string>{kGitLine});
  EXPECT_EQ(workDirs(), 0);
}

TEST_F(PrepareSource, MissingGitLeavesNothingAfterTheColon) {
  ScopedEnv path("PATH", makeDir(scratch.Path() / "empty").string());
  auto prepared = prepareSource("", "https://example.invalid/app", log);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Text(), "git clone failed: ");
  EXPECT_EQ(lines, std::vector<std::string>{kGitLine});
  EXPECT_EQ(workDirs(), 0);
}

}  // namespace
}  // namespace kestrova::localrun
