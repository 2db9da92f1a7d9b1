// Tests of the Windows side of each platform facility, run under wine.
#include "internal/platform/win32.h"
#include <shellapi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/fingerprint/fingerprint.h"
#include "internal/localrun/source.h"
#include "internal/platform/common.h"
#include "internal/platform/platform.h"
#include "internal/platform/sockets.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string selfPath();

// ---- The child: this same program, in a part given by KESTROVA_TEST_CHILD.
// It plays it before GoogleTest starts and exits, so every process test
// starts a Windows program that wine can wait on.

std::wstring envWide(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

void say(DWORD stream, std::string_view text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Written whole, then renamed, so a reader that waits for the file never
// sees a part.
void writeWhole(const std::wstring& path, std::string_view data) {
  const std::wstring tmp = path + L".part";
  {
    std::ofstream out(fs::path(tmp), std::ios::binary);
    out << data;
  }
  MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Starts this program again in `part`, with our output handles, so that it
// holds the output pipe open as a grandchild would.
DWORD startAgain(const wchar_t* part) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SetEnvironmentVariableW(L"KESTROVA_TEST_CHILD", part);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cmdline = L"child";
  if (!CreateProcessW(self, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

[[maybe_unused]] const bool isChild = [] {
  const std::wstring part = envWide(L"KESTROVA_TEST_CHILD");
  if (part.empty()) return false;
  const std::wstring file = envWide(L"KESTROVA_TEST_FILE");
  if (part == L"args") {
    // Its arguments as the system splits them, each ended by a NUL.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string all;
    for (int i = 1; i < argc; ++i) all += narrow(argv[i]) + '\0';
    LocalFree(argv);
    writeWhole(file, all);
    ExitProcess(0);
  }
  if (part == L"talk") {
    say(STD_OUTPUT_HANDLE, "out 1\n");
    say(STD_ERROR_HANDLE, "err 1\n");
    say(STD_OUTPUT_HANDLE, "out 2\n");
    ExitProcess(static_cast<UINT>(_wtoi(envWide(L"KESTROVA_TEST_STATUS").c_str())));
  }
  if (part == L"sleep") {
    Sleep(60'000);
    ExitProcess(0);
  }
  if (part == L"late") {
    // Says it started, then finishes after a while.
    writeWhole(file + L".started", "");
    Sleep(1500);
    writeWhole(file, "done");
    ExitProcess(0);
  }
  if (part == L"cleanup") {
    // A clean-up command of this process, as the container's removal is,
    // which the test ends before it is done.
    Run(selfPath(), {}, {.extraEnv = {{"KESTROVA_TEST_CHILD", "late"}},
                         .outlive = envWide(L"KESTROVA_TEST_OUTLIVE") == L"1"});
    ExitProcess(0);
  }
  if (part == L"tree") {
    writeWhole(file, std::to_string(startAgain(L"sleep")));
    say(STD_OUTPUT_HANDLE, "started\n");
    Sleep(60'000);
    ExitProcess(0);
  }
  ExitProcess(99);
}();

// ---- Helpers of the tests

// Sets a variable of this process (which the commands we start inherit)
// for one scope; nullptr unsets it.
class ScopedEnv {
 public:
  ScopedEnv(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
    DWORD n = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
    if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = envWide(name_.c_str());
    SetEnvironmentVariableW(name_.c_str(), value);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

std::string utf8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

std::string selfPath() {
  auto exe = ExecutablePath();
  return exe ? PathText(*exe) : std::string();
}

// The folder of the stand-in docker.exe. CMake gives it as the build
// machine sees it; under wine a path without a drive is on Z:, the Linux
// root.
fs::path standinBin() {
  fs::path bin(KESTROVA_STANDIN_BIN);
  if (!bin.has_root_name()) bin = fs::path(L"Z:\\") / bin.relative_path();
  return bin.make_preferred();
}

std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Waits for a file that another process writes whole; nullopt at the limit.
std::optional<std::string> awaitFile(const fs::path& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto text = readWhole(path)) return text;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::vector<std::string> splitNul(const std::string& all) {
  std::vector<std::string> out;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether the command was refused as not found, rather than run.
bool notFound(const Ran& ran) { return !ran.status && ran.status.error().Is(ErrorKind::NotFound); }

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir("kestrova-wintest-");
    ASSERT_TRUE(made) << made.error().Text();
    dir_ = *made;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// The arguments that quoting for CommandLineToArgvW must carry exactly.
const std::vector<std::vector<std::string>> kArgumentCases = {
    {"plain", "two words", "tab\there"},
    {"say \"hi\"", "\"", "\"\""},
    {"trailing\\", "C:\\Program Files\\", "two\\\\", "\\\\server\\share"},
    {"back\\\"quote", "\\\\\"", "a\\b"},
    {"", "between", ""},
    {utf8(u8"Grüße"), utf8(u8"日本語 テキスト"), utf8(u8"😀")},
};

class WindowsToken : public TempDirTest {};
class WindowsFiles : public TempDirTest {};

// ---- Settings

TEST(WindowsSettings, ConfigDirIsAppDataAndDotWhenItIsEmptyOrUnset) {
  struct Case {
    const wchar_t* appData;
    fs::path want;
  };
  const Case cases[] = {
      {L"C:\\users\\zoë\\AppData\\Roaming", fs::path(L"C:\\users\\zoë\\AppData\\Roaming")},
      {L"D:\\profiles\\日本", fs::path(L"D:\\profiles\\日本")},
      {L"", fs::path(".")},
      {nullptr, fs::path(".")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.appData ? c.appData : L"(unset)"));
    ScopedEnv env(L"AppData", c.appData);
    EXPECT_EQ(ConfigDir().native(), c.want.native());
  }
}

// ---- The token

// The token that LoadToken read; nullopt when it read none.
std::optional<std::string> loadedToken(const fs::path& dir) {
  FoundToken found = LoadToken(dir);
  if (found.state != FoundToken::State::Read) return std::nullopt;
  return found.token;
}


TEST_F(WindowsToken, TokenRoundTripsThroughDPAPIAndIsNotKeptInTheClear) {
  const std::string token = "kst_runner_0123456789abcdef";
  ASSERT_TRUE(StoreToken(dir_, token));
  EXPECT_EQ(loadedToken(dir_), token);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << "only the sealed token, no temporary file left";
  auto sealed = readWhole(files[0]);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find(token), std::string::npos);
  EXPECT_EQ(sealed->find("0123456789abcdef"), std::string::npos);

  ASSERT_TRUE(StoreToken(dir_, "second-token"));
  EXPECT_EQ(loadedToken(dir_), "second-token");
}

TEST_F(WindowsToken, EmptyTokenRemovesTheStoredOne) {
  ASSERT_TRUE(StoreToken(dir_, "to-be-removed"));
  ASSERT_TRUE(StoreToken(dir_, ""));
  EXPECT_EQ(loadedToken(dir_), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(StoreToken(dir_, "")) << "removing what is not there is fine";
  EXPECT_EQ(loadedToken(dir_ / "missing"), std::nullopt);
}

// ---- Processes

class WindowsProcess : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(self_.empty());
    ASSERT_TRUE(fs::exists(standinBin() / "docker.exe")) << PathText(standinBin());
    path_.emplace(L"PATH", (standinBin().native() + L";" + envWide(L"PATH")).c_str());
  }
  void TearDown() override {
    path_.reset();
    TempDirTest::TearDown();
  }
  std::string self_ = selfPath();
  std::optional<ScopedEnv> path_;
};

TEST_F(WindowsProcess, ArgumentsArriveExactlyAtTheStandIn) {
  // The stand-in reads its wide command line and keeps UTF-8, so names in
  // any script arrive as given, also those that the ANSI code page lacks.
  std::vector<std::vector<std::string>> cases(kArgumentCases.begin(), kArgumentCases.end());
  cases.push_back({utf8(u8"café"), utf8(u8"naïve word"), utf8(u8"C:\\Users\\Zoë\\Жук\\repo:/opt/app")});
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const fs::path calls = dir_ / "calls.txt";
    fs::remove(calls);
    Ran ran = platform::Run("docker", args,
                            {.limit = 30s, .extraEnv = {{"FAKE_DOCKER_CALLS", PathText(calls)}}});
    ASSERT_TRUE(ran.status) << ran.status.error().Text() << "\n" << ran.output;
    auto line = readWhole(calls);
    ASSERT_TRUE(line);
    std::string want;
    for (size_t i = 0; i < args.size(); ++i) want += (i > 0 ? "\t" : "") + args[i];
    EXPECT_EQ(*line, want + "\n");
  }
}

TEST_F(WindowsProcess, ArgumentsArriveExactlyThroughRunAndStartDetached) {
  for (const auto& args : kArgumentCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const fs::path out = dir_ / "args-run";
    Ran ran = platform::Run(self_, args,
                  {.limit = 30s,
                   .extraEnv = {{"KESTROVA_TEST_CHILD", "args"}, {"KESTROVA_TEST_FILE", PathText(out)}}});
    ASSERT_TRUE(ran.status) << ran.status.error().Text();
    auto got = readWhole(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(splitNul(*got), args);
    fs::remove(out);
  }
  // StartDetached takes our environment as it is.
  const fs::path out = dir_ / "args-detached";
  ScopedEnv child(L"KESTROVA_TEST_CHILD", L"args");
  ScopedEnv file(L"KESTROVA_TEST_FILE", out.c_str());
  const std::vector<std::string> args = {"two words", "end\\", "", utf8(u8"日本 😀"), "q\"q"};
  ASSERT_TRUE(StartDetached(self_, args));
  auto got = awaitFile(out, 30s);
  ASSERT_TRUE(got) << "the detached program never wrote its arguments";
  EXPECT_EQ(splitNul(*got), args);
}

TEST_F(WindowsProcess, OutputsShareOnePipeAndTheStatusIsKept) {
  const std::vector<std::pair<std::string, std::string>> env = {{"KESTROVA_TEST_CHILD", "talk"},
                                                                {"KESTROVA_TEST_STATUS", "7"}};
  Ran both = platform::Run(self_, {}, {.limit = 30s, .extraEnv = env});
  EXPECT_EQ(both.output, "out 1\nerr 1\nout 2\n");
  ASSERT_FALSE(both.status);
  EXPECT_EQ(both.status.error().Text(), "exit status 7");

  Ran outOnly = platform::Run(self_, {}, {.limit = 30s, .withStderr = false, .extraEnv = env});
  EXPECT_EQ(outOnly.output, "out 1\nout 2\n");

  ScopedEnv child(L"KESTROVA_TEST_CHILD", L"talk");
  {
    ScopedEnv status(L"KESTROVA_TEST_STATUS", L"0");
    EXPECT_EQ(CaptureOutput(self_, {}), "out 1\nout 2\n");
  }
  {
    ScopedEnv status(L"KESTROVA_TEST_STATUS", L"3");
    EXPECT_EQ(CaptureOutput(self_, {}), std::nullopt) << "a failed command gives nothing";
  }
}

TEST_F(WindowsProcess, TheLimitEndsTheCommandAndWhatItStarted) {
  const fs::path pidFile = dir_ / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // Wide enough that a busy machine under wine still gets the child to say
  // "started" before the limit; the grandchild sleeps far longer.
  Ran ran = platform::Run(self_, {},
                {.limit = 5s,
                 .extraEnv = {{"KESTROVA_TEST_CHILD", "tree"}, {"KESTROVA_TEST_FILE", PathText(pidFile)}}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ran.status);
  EXPECT_TRUE(ran.status.error().Is(ErrorKind::Timeout)) << ran.status.error().Text();
  EXPECT_EQ(ran.output, "started\n");
  // The grandchild holds the pipe; the kill and the short wait after it
  // must not wait on it for its 60 s.
  EXPECT_LT(took, 5s + kGraceAfterKill + 10s);

  auto pid = readWhole(pidFile);
  ASSERT_TRUE(pid);
  ASSERT_NE(*pid, "0");
  HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(*pid)));
  if (grandchild != nullptr) {
    EXPECT_EQ(WaitForSingleObject(grandchild, 10'000), WAIT_OBJECT_0) << "the grandchild outlived the limit";
    CloseHandle(grandchild);
  }
}

// A closed console gives the process about 5 s, then the system ends it:
// wine cannot close a console, so the test ends the process that runs the
// clean-up command as the system would. The container's removal outlives
// it; any other command ends with it.
TEST_F(WindowsProcess, ACleanUpCommandOutlivesTheEndOfItsProcess) {
  for (const bool outlive : {true, false}) {
    SCOPED_TRACE(outlive ? "outlives" : "ends with it");
    const fs::path mark = dir_ / (outlive ? "outlived" : "ended");
    ScopedEnv child(L"KESTROVA_TEST_CHILD", L"cleanup");
    ScopedEnv file(L"KESTROVA_TEST_FILE", mark.c_str());
    ScopedEnv flag(L"KESTROVA_TEST_OUTLIVE", outlive ? L"1" : L"0");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmdline = L"child";
    const std::wstring self = widen(self_);
    ASSERT_TRUE(CreateProcessW(self.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    ASSERT_TRUE(awaitFile(fs::path(mark.native() + L".started"), 30s)) << "the command never started";
    ASSERT_TRUE(TerminateProcess(process.h, 1));
    WaitForSingleObject(process.h, 10'000);
    if (outlive) {
      EXPECT_EQ(awaitFile(mark, 30s), "done") << "the clean-up was cut short with its process";
    } else {
      std::this_thread::sleep_for(3s);  // twice what the command would take
      EXPECT_FALSE(fs::exists(mark)) << "a command that does not outlive us ran on";
    }
  }
}

TEST_F(WindowsProcess, ProgramsAreFoundOnThePathOnly) {
  EXPECT_TRUE(OnSearchPath("docker"));
  EXPECT_TRUE(OnSearchPath("docker.exe"));
  EXPECT_FALSE(OnSearchPath("kestrova-no-such-program"));
  EXPECT_TRUE(notFound(platform::Run("kestrova-no-such-program", {})));
  EXPECT_EQ(CaptureOutput("kestrova-no-such-program", {}), std::nullopt);

  // A program in the working directory is not found until its folder is on
  // the search path.
  const fs::path here = dir_ / "here";
  ASSERT_TRUE(MakeDirs(here));
  fs::copy_file(standinBin() / "docker.exe", here / "localtool.exe");
  struct BackHome {
    wchar_t dir[MAX_PATH];
    BackHome() { GetCurrentDirectoryW(MAX_PATH, dir); }
    ~BackHome() { SetCurrentDirectoryW(dir); }
  } backHome;
  ASSERT_TRUE(SetCurrentDirectoryW(here.c_str()));
  EXPECT_FALSE(OnSearchPath("localtool"));
  EXPECT_FALSE(OnSearchPath("localtool.exe"));
  EXPECT_TRUE(notFound(platform::Run("localtool", {})));
  {
    ScopedEnv path(L"PATH", (here.native() + L";" + envWide(L"PATH")).c_str());
    EXPECT_TRUE(OnSearchPath("localtool"));
    EXPECT_TRUE(platform::Run("localtool", {"version"}, {.limit = 30s}).status);
  }
}

TEST_F(WindowsProcess, BatchFilesAreNeverStarted) {
  // Each would leave a mark if cmd.exe ran it.
  const fs::path bin = dir_ / "bin";
  ASSERT_TRUE(MakeDirs(bin));
  const fs::path mark = dir_ / "ran";
  for (const char* name : {"tool.bat", "tool.cmd", "other.BAT", "other.Cmd"}) {
    std::ofstream(bin / name) << "@echo ran> \"" << PathText(mark) << "\"\r\n";
  }
  ScopedEnv path(L"PATH", (bin.native() + L";" + envWide(L"PATH")).c_str());
  const std::vector<std::string> programs = {"tool", "tool.bat", "tool.cmd", "other", "other.BAT",
                                             "other.Cmd", PathText(bin / "tool.bat"),
                                             PathText(bin / "other.Cmd")};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(OnSearchPath(program));
    EXPECT_TRUE(notFound(platform::Run(program, {"&", "echo", "injected"}, {.limit = 30s})));
    EXPECT_FALSE(StartDetached(program, {}));
  }
  std::this_thread::sleep_for(200ms);  // what a detached start might have done
  EXPECT_FALSE(fs::exists(mark));
}

// ---- What the system says

TEST(WindowsSystem, MachineIdentityIsTheRegistrysAnswerForTheMachineGuid) {
  wchar_t guid[128];
  DWORD size = sizeof guid;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                         RRF_RT_REG_SZ, nullptr, guid, &size),
            ERROR_SUCCESS);
  const std::string id = MachineIdentity();
  EXPECT_TRUE(id.starts_with("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography")) << id;
  EXPECT_NE(id.find("MachineGuid"), std::string::npos) << id;
  EXPECT_NE(id.find("REG_SZ"), std::string::npos) << id;
  EXPECT_TRUE(id.ends_with(narrow(guid))) << id;
  EXPECT_EQ(MachineIdentity(), id) << "the same on every call";
}

TEST(WindowsSystem, NameProcessorsAndSeparators) {
  EXPECT_EQ(OSName(), "windows");
  EXPECT_GE(LogicalCPUs(), 1);
  EXPECT_NE(PathSeparators().find('/'), std::string_view::npos);
  EXPECT_NE(PathSeparators().find('\\'), std::string_view::npos);
}

// ---- File names

TEST_F(WindowsFiles, NonAsciiNamesRoundTripThroughTheFileCalls) {
  const fs::path folder = dir_ / fs::path(u8"Ærø 日本");
  ASSERT_TRUE(MakeDirs(folder));
  const fs::path file = folder / fs::path(u8"zoë-テスト-😀.txt");
  ASSERT_TRUE(WriteFileAtomic(file, "payload\n"));

  auto in = OpenForReading(file);
  ASSERT_TRUE(in) << in.error().Text();
  char buf[64];
  const size_t got = std::fread(buf, 1, sizeof buf, *in);
  std::fclose(*in);
  EXPECT_EQ(std::string(buf, got), "payload\n");

  EXPECT_TRUE(PathText(file).ends_with(utf8(u8"\\Ærø 日本\\zoë-テスト-😀.txt"))) << PathText(file);
  EXPECT_EQ(fs::path(std::u8string(reinterpret_cast<const char8_t*>(PathText(file).data()),
                                   PathText(file).size())),
            file);
  // An unpaired surrogate cannot be UTF-8: it becomes U+FFFD, without throwing.
  EXPECT_EQ(PathText(fs::path(std::wstring(L"a\xD800z"))), "a\xEF\xBF\xBDz");

  auto missing = OpenForReading(folder / fs::path(u8"nicht-da-ü"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(utf8(u8"nicht-da-ü")), std::string::npos) << missing.error().Text();
}

// ---- The browser

// A kind of file of the test's own, registered with the shell, stands for the
// page: its "open" command is this program in its "args" part, which writes
// down the name it was given. The folder's name is outside the ANSI code
// page, which rundll32's handler would have turned into "?".
TEST_F(WindowsFiles, TheBrowserGetsAFileWhoseFolderIsOutsideTheCodePage) {
  // In the classes root, which wine keeps under the machine's key and
  // Windows under the user's when it has the kind there.
  const std::wstring kind = L".kestrovatest";
  const std::wstring page = L"Kestrova.TestPage";
  struct Unregister {
    std::wstring kind, page;
    ~Unregister() {
      RegDeleteTreeW(HKEY_CLASSES_ROOT, kind.c_str());
      RegDeleteTreeW(HKEY_CLASSES_ROOT, page.c_str());
    }
  } unregister{kind, page};
  auto setText = [](const std::wstring& key, const std::wstring& value) {
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  };
  ASSERT_EQ(setText(kind, L"Kestrova.TestPage"), ERROR_SUCCESS);
  const std::wstring command = L"\"" + widen(selfPath()) + L"\" \"%1\"";
  ASSERT_EQ(setText(page + L"\\shell\\open\\command", command), ERROR_SUCCESS);

  const fs::path folder = dir_ / fs::path(u8"Zoë 日本 😀");
  ASSERT_TRUE(MakeDirs(folder));
  const fs::path file = folder / L"launch.kestrovatest";
  ASSERT_TRUE(WriteFileAtomic(file, "<!DOCTYPE html>\n"));
  const fs::path out = dir_ / "opened";
  ScopedEnv child(L"KESTROVA_TEST_CHILD", L"args");
  ScopedEnv written(L"KESTROVA_TEST_FILE", out.c_str());
  auto opened = OpenBrowser(PathText(file));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto got = awaitFile(out, 30s);
  ASSERT_TRUE(got) << "the registered program never wrote what it was given";
  EXPECT_EQ(splitNul(*got), std::vector<std::string>{PathText(file)});
}

// ---- Names that Windows opens as something else

TEST(WindowsNames, DevicesAndStreamsAreReserved) {
  for (const char* name : {"CON", "con", "Prn", "aux", "NUL", "nul.txt", "NUL.tar.gz", "nul.", "nul..",
                           "nul ", "Aux. ", "con .txt", "COM1", "com9", "Com5.log", "LPT1", "lpt9.x",
                           "COM\xC2\xB9", "com\xC2\xB2", "COM\xC2\xB3.txt", "LPT\xC2\xB9",
                           "lpt\xC2\xB2 ", "Lpt\xC2\xB3. .log",
                           "file.txt:stream", "a:b", "C:", ":", "name::$DATA"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReservedName(name));
  }
  for (const char* name : {"", ".", "..", "...", "CONSOLE", "console.txt", "null", "nul_", "xnul", "my con",
                           "COM", "COM0", "COM10", "LPT", "lpt0", "LPT10", "auxiliary.h", ".nul",
                           "a.con", "readme.md", "COM\xC2\xB9\xC2\xB9", "COM\xC2\xB4",
                           "LPT\xC2\xB0", "COM\xC2", "XCOM\xC2\xB9"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReservedName(name));
  }
}

// ---- Paths of any length

// The names that the file calls are given: the system reads a path after
// "\\?\" as it stands, so it has to arrive absolute and normalised.
TEST(WindowsPaths, FileCallsGetExtendedLengthPaths) {
  wchar_t here[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, here), 0u);
  std::wstring cwd = here;
  if (!cwd.ends_with(L'\\')) cwd += L'\\';
  const std::wstring deep = L"C:\\work\\" + std::wstring(300, L'n') + L"\\index.js";
  struct Case {
    std::wstring in, want;
  };
  const Case cases[] = {
      {L"C:\\Temp\\kestrova-src-1\\a.txt", L"\\\\?\\C:\\Temp\\kestrova-src-1\\a.txt"},
      {L"C:/Temp/kestrova-src-1/a.txt", L"\\\\?\\C:\\Temp\\kestrova-src-1\\a.txt"},
      {L"C:\\Temp\\\\x//y\\", L"\\\\?\\C:\\Temp\\x\\y\\"},
      {L"C:\\Temp\\.\\a\\..\\b", L"\\\\?\\C:\\Temp\\b"},
      {L"C:\\Temp\\..\\..\\b", L"\\\\?\\C:\\b"},
      {L"\\\\server\\share\\dir\\f.txt", L"\\\\?\\UNC\\server\\share\\dir\\f.txt"},
      {L"//server/share/dir/f.txt", L"\\\\?\\UNC\\server\\share\\dir\\f.txt"},
      {L"\\\\?\\C:\\already\\there", L"\\\\?\\C:\\already\\there"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
      {L"relative\\f.txt", L"\\\\?\\" + cwd + L"relative\\f.txt"},
      {deep, L"\\\\?\\" + deep},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.in).substr(0, 80));
    EXPECT_EQ(narrow(ExtendedPath(fs::path(c.in))), narrow(c.want));
  }
}

// A shipped node_modules nests deep. Wine takes long paths without the
// prefix, so this shows that the calls work through it; the names they get
// are the test above.
TEST_F(WindowsFiles, ATreePast300CharactersIsUnpackedAndRemoved) {
  std::string deep = "node_modules";
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(45, static_cast<char>('a' + i));
  const std::string file = deep + "/" + utf8(u8"índex-日本.js");
  const fs::path zip = dir_ / "deep.zip";
  // A package.json beside node_modules, as a Node project has it, so the zip
  // is read from its top.
  testutil::WriteZip(zip, {{.name = "package.json", .data = "{}"},
                           {.name = deep, .dir = true},
                           {.name = file, .data = "module.exports = 1;\n"},
                           {.name = "node_modules/x/" + std::string(200, 'y') + "/" +
                                    std::string(120, 'z') + ".json",
                            .data = "{}"}});
  auto prepared = localrun::prepareSource(PathText(zip), "", [](std::string_view) {});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const fs::path target = prepared->dir / fs::path(std::u8string(file.begin(), file.end())).make_preferred();
  ASSERT_GT(target.native().size(), 300u);
  auto in = OpenForReading(target);
  ASSERT_TRUE(in) << in.error().Text();
  char buf[64];
  const size_t got = std::fread(buf, 1, sizeof buf, *in);
  std::fclose(*in);
  EXPECT_EQ(std::string(buf, got), "module.exports = 1;\n");

  // A read-only file, as git leaves its packs, goes too.
  const std::wstring locked = ExtendedPath(target.parent_path() / L"locked.pack");
  FileHandle h = kNoFile;
  ASSERT_EQ(CreateNew(target.parent_path() / L"locked.pack", h), Created::Ok);
  CloseFile(h);
  ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));

  prepared->clean();
  EXPECT_EQ(GetFileAttributesW(ExtendedPath(prepared->dir).c_str()), INVALID_FILE_ATTRIBUTES)
      << "the work directory is still there";
}

TEST_F(WindowsFiles, ZipEntriesThatNameADeviceOrAStreamAreRefused) {
  for (const char* name : {"nul", "src/NUL.txt", "a/con/b.js", "a\\aux\\b", "x/../com1", "lpt3. /x",
                           "file.txt:hidden", "dir/c:evil"}) {
    SCOPED_TRACE(name);
    auto target = localrun::safeJoin(dir_, name);
    ASSERT_FALSE(target) << PathText(*target);
    EXPECT_EQ(target.error().Text(), "the zip contains a path outside itself");
  }
  for (const char* name : {"src/main.js", "consoles/x", "null", "a/b/../c.txt"}) {
    SCOPED_TRACE(name);
    auto target = localrun::safeJoin(dir_, name);
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_TRUE(target->native().starts_with(dir_.native() + L"\\")) << PathText(*target);
  }
}
// ---- Removal, links and the temporary folder

// A tree as a clone leaves it: git makes its packs, their indexes and its
// loose objects read-only, and Windows will not delete a read-only file,
// nor remove a read-only folder, until the attribute is off.
void writeClone(const fs::path& repo) {
  for (const char* dir : {".git/objects/pack", ".git/objects/4f", ".git/refs/heads", "src", "locked"})
    ASSERT_TRUE(MakeDirs(repo / dir));
  for (const char* file : {".git/objects/pack/pack-4f1c.pack", ".git/objects/pack/pack-4f1c.idx",
                           ".git/objects/4f/1c2d9e8b7a", ".git/HEAD", "src/app.js", "locked/inside.txt"})
    ASSERT_TRUE(WriteFileAtomic(repo / file, "x"));
  for (const char* file : {".git/objects/pack/pack-4f1c.pack", ".git/objects/pack/pack-4f1c.idx",
                           ".git/objects/4f/1c2d9e8b7a"})
    ASSERT_TRUE(SetFileAttributesW(ExtendedPath(repo / file).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(ExtendedPath(repo / "src/app.js").c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  for (const char* dir : {"locked", ".git/objects/4f"})
    ASSERT_TRUE(SetFileAttributesW(ExtendedPath(repo / dir).c_str(), FILE_ATTRIBUTE_READONLY));
}

bool gone(const fs::path& path) {
  return GetFileAttributesW(ExtendedPath(path).c_str()) == INVALID_FILE_ATTRIBUTES;
}

TEST_F(WindowsFiles, RemoveTreeTakesReadOnlyFilesAndFolders) {
  const fs::path repo = dir_ / "work" / "repo";
  writeClone(repo);
  const DWORD pack = GetFileAttributesW(ExtendedPath(repo / ".git/objects/pack/pack-4f1c.pack").c_str());
  ASSERT_TRUE(pack & FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(DeleteFileW(ExtendedPath(repo / ".git/objects/pack/pack-4f1c.pack").c_str()))
      << "a read-only file was deleted as it stood: this test shows nothing here";
  // Wine keeps no read-only attribute on a folder; Windows does.
  if (!(GetFileAttributesW(ExtendedPath(repo / "locked").c_str()) & FILE_ATTRIBUTE_READONLY))
    std::printf("note: this system keeps no read-only attribute on a folder\n");

  Result<> removed = RemoveTree(dir_ / "work");
  EXPECT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(gone(dir_ / "work"));
  EXPECT_TRUE(RemoveTree(dir_ / "work")) << "nothing there is no error";
}

// The clean-up of a git run, with the stand-in git.exe, which copies a tree
// as git leaves a clone (wine cannot run the real git): its packs read-only.
TEST_F(WindowsFiles, AGitRunsWorkFolderGoesWithoutATrace) {
  const fs::path tree = dir_ / "tree";
  ASSERT_TRUE(MakeDirs(tree / ".git/objects/pack"));
  ASSERT_TRUE(WriteFileAtomic(tree / ".git/objects/pack/pack-4f1c.pack", "PACK"));
  ASSERT_TRUE(WriteFileAtomic(tree / "index.html", "<p>Hello.</p>\n"));
  ScopedEnv path(L"PATH", (standinBin().native() + L";" + envWide(L"PATH")).c_str());
  ScopedEnv from(L"FAKE_GIT_TREE", tree.c_str());
  std::vector<std::string> lines;
  auto prepared = localrun::prepareSource("", "https://example.com/site.git",
                                          [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const fs::path pack = prepared->dir / ".git" / "objects" / "pack" / "pack-4f1c.pack";
  ASSERT_TRUE(GetFileAttributesW(ExtendedPath(pack).c_str()) & FILE_ATTRIBUTE_READONLY)
      << "the stand-in left the pack writable";
  const fs::path work = prepared->dir.parent_path();
  prepared->clean();
  EXPECT_TRUE(gone(work)) << PathText(work);
  EXPECT_EQ(lines.size(), 1u) << "only the clone's line, nothing about the clean-up";
}

// What an install cut short left beside the program goes with the next
// one, also when it is read-only.
TEST_F(WindowsFiles, AnInstallTakesItsReadOnlyLeftovers) {
  const fs::path from = dir_ / "new.exe", to = dir_ / "kestrova.exe";
  ASSERT_TRUE(WriteFileAtomic(from, "MZ new"));
  for (const char* name : {".kestrova.exe.tmp-77-1234", "kestrova.exe.tmp-a1b2c3"}) {
    ASSERT_TRUE(WriteFileAtomic(dir_ / name, "MZ cut short"));
    ASSERT_TRUE(SetFileAttributesW(ExtendedPath(dir_ / name).c_str(),
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  }
  ASSERT_TRUE(CopyFileAtomic(from, to, 0755));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(PathText(entry.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kestrova.exe", "new.exe"}));
}

// A file that another program holds open without sharing its deletion (an
// editor, a scanner) keeps the work folder: the user is told, not left to
// find it.
TEST_F(WindowsFiles, ARemovalThatFailsIsReported) {
  const fs::path zip = dir_ / "site.zip";
  testutil::WriteZip(zip, {{.name = "src/held.js", .data = "x"}, {.name = "index.html", .data = "y"}});
  std::vector<std::string> lines;
  auto prepared = localrun::prepareSource(PathText(zip), "",
                                          [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const fs::path held = prepared->dir / "src" / "held.js";
  {
    OwnedHandle open(CreateFileW(ExtendedPath(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(open.valid());
    Result<> removed = RemoveTree(prepared->dir);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Text().starts_with("remove " + PathText(held) + ": "))
        << removed.error().Text();
    prepared->clean();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("The work folder was not removed: remove " + PathText(held) + ": "))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(".") && !lines[1].ends_with("..")) << lines[1];
    EXPECT_FALSE(gone(held));
    EXPECT_TRUE(gone(prepared->dir / "index.html")) << "what could go went";
  }
  prepared->clean();
  EXPECT_TRUE(gone(prepared->dir));
  EXPECT_EQ(lines.size(), 2u);
}

// The decision behind the walk and the removal, on the attributes: every
// reparse point is a link, whatever else it says.
TEST(WindowsLinks, EveryReparsePointIsALinkNeverAFolder) {
  struct Case {
    DWORD attrs;
    fs::file_type want;
  };
  const Case cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, fs::file_type::directory},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, fs::file_type::directory},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, fs::file_type::symlink},  // junction, link
      {FILE_ATTRIBUTE_REPARSE_POINT, fs::file_type::symlink},                              // a file's link
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
       fs::file_type::symlink},
      {FILE_ATTRIBUTE_NORMAL, fs::file_type::regular},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    EXPECT_EQ(EntryType(c.attrs), c.want);
  }
}

// A junction, the link to a folder that any user may make.
bool makeJunction(const fs::path& at, const fs::path& target) {
  if (!CreateDirectoryW(ExtendedPath(at).c_str(), nullptr)) return false;
  OwnedHandle h(CreateFileW(ExtendedPath(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return false;
  const std::wstring sub = L"\\??\\" + fs::absolute(target).native(), print = fs::absolute(target).native();
  std::vector<char> buf(8 + 8 + (sub.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](size_t at16, size_t value) {
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(buf.data() + at16, &v, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, sub.size() * 2);
  put16(12, (sub.size() + 1) * 2);
  put16(14, print.size() * 2);
  std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * 2);
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
  DWORD got = 0;
  return DeviceIoControl(h.h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                         0, &got, nullptr) != 0;
}

// A clone made with core.symlinks holds a link to a folder outside it: the
// scan does not read through it, and the clean-up removes the link and
// leaves the folder and its files. Where this system makes no reparse
// point, the test says so and stops; the end-to-end run of the program
// under wine takes a link that wine shows as one.
TEST_F(WindowsFiles, LinksToFoldersAreNeitherReadNorEmptied) {
  const fs::path outside = dir_ / "outside", tree = dir_ / "tree";
  ASSERT_TRUE(MakeDirs(outside));
  ASSERT_TRUE(MakeDirs(tree));
  ASSERT_TRUE(WriteFileAtomic(outside / "config.js", "password: \"admin\"\n"));
  ASSERT_TRUE(WriteFileAtomic(tree / "index.html", "<p>Hello.</p>\n"));
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  std::vector<std::string> made;
  // Wine says yes to a symbolic link and makes nothing.
  auto isLink = [](const fs::path& p) {
    const DWORD attrs = GetFileAttributesW(ExtendedPath(p).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  if (CreateSymbolicLinkW(ExtendedPath(tree / "symlink").c_str(), outside.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged) &&
      isLink(tree / "symlink"))
    made.push_back("symlink");
  if (makeJunction(tree / "junction", outside) && isLink(tree / "junction")) made.push_back("junction");
  else RemoveDirectoryW(ExtendedPath(tree / "junction").c_str());  // the folder it was to be
  if (made.empty())
    GTEST_SKIP() << "this system made neither a symbolic link nor a junction that it reports as a "
                    "reparse point (wine 8 makes neither); the decision is tested on the attributes";
  for (const std::string& name : made) {
    SCOPED_TRACE(name);
    std::error_code ec;
    EXPECT_EQ(LinkStatus(tree / name, ec).type(), fs::file_type::symlink);
  }
  for (const localrun::Finding& f : localrun::scanSource(tree))
    ADD_FAILURE() << "read through a link: " << f.id;
  EXPECT_TRUE(RemoveTree(tree));
  EXPECT_TRUE(gone(tree));
  EXPECT_FALSE(gone(outside / "config.js")) << "the clean-up emptied a folder outside the tree";
}

// Where %TMP% and %TEMP% name a folder that is not there, the work folder,
// the upload copy and the disk test do not go to the current folder
// instead: they fail, as they do on Linux with such a $TMPDIR.
TEST(WindowsTemp, TheTemporaryFolderIsTheSystemsAlsoWhereItIsMissing) {
  wchar_t here[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, here), 0u);
  const fs::path missing = fs::path(here) / fs::path(u8"kestrova-no-such-tëmp-Жук");
  ASSERT_TRUE(gone(missing));
  {
    ScopedEnv tmp(L"TMP", missing.c_str()), temp(L"TEMP", missing.c_str());
    EXPECT_EQ(TempDir().native(), missing.native());

    auto dir = MakeTempDir("kestrova-src-");
    ASSERT_FALSE(dir) << PathText(*dir);
    EXPECT_TRUE(dir.error().Text().starts_with("make a directory in " + PathText(missing) + ": "))
        << dir.error().Text();
    auto file = NewFile::CreateTemp("kestrova-upload-", ".zip");
    ASSERT_FALSE(file) << PathText(file->Path());
    auto prepared = localrun::prepareSource("", "https://example.com/site.git", [](std::string_view) {});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Text(), dir.error().Text());
    const fingerprint::Hardware hw = fingerprint::Collect();
    EXPECT_EQ(hw.DiskWriteMBps, 0);
    EXPECT_EQ(hw.DiskReadMBps, 0);
  }
  for (const auto& entry : fs::directory_iterator(fs::path(here)))
    EXPECT_FALSE(entry.path().filename().native().starts_with(L"kestrova-")) << PathText(entry.path());

  // The system's order: %TMP% before %TEMP%, and the one separator at the
  // end of its answer dropped.
  const fs::path there = fs::path(here);
  ScopedEnv tmp(L"TMP", (there.native() + L"\\").c_str()), temp(L"TEMP", missing.c_str());
  EXPECT_EQ(TempDir().native(), there.native());
}

// ---- Sockets

// The poll set on WSAPoll, the set a crowd's plain loop runs on here: a
// loopback connection comes up writable, the server's bytes make it
// readable, and the server's close arrives as the peer's end.
TEST(WindowsSockets, PollSetSeesAConnectionWritableReadableAndClosed) {
  ASSERT_TRUE(StartSockets());
  EXPECT_FALSE(EventSet::Available(EventSet::Kind::kSystem));
  ASSERT_TRUE(EventSet::Available(EventSet::Kind::kPoll));
  std::shared_ptr<Listener> listener = Listener::Open();
  ASSERT_TRUE(listener);
  const std::vector<PeerAddress> peers = ResolveStream("127.0.0.1", std::to_string(listener->Port()));
  ASSERT_EQ(peers.size(), 1u);
  Socket sock = kNoSocket;
  const Connecting how = StartConnect(peers[0], sock);
  ASSERT_TRUE(how == Connecting::Done || how == Connecting::InProgress);
  EventSet set(EventSet::Kind::kPoll);
  ASSERT_TRUE(set.Ok());
  ASSERT_TRUE(set.Add(sock, kCanRead | kCanWrite, 5));
  std::vector<SocketEvent> events(4);
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_EQ(events[0].data, 5u);
  EXPECT_TRUE(events[0].events & kCanWrite);
  EXPECT_EQ(ConnectResult(sock), 0);
  EXPECT_TRUE(HandshakeBack(sock));
  const Socket server = listener->Accept();  // queued already: no wait
  ASSERT_NE(server, kNoSocket);

  ASSERT_TRUE(set.Modify(sock, kCanRead, 6));
  EXPECT_EQ(set.Wait(events, 50), 0);
  ASSERT_TRUE(WriteAll(server, "hi", 2));
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_EQ(events[0].data, 6u);
  EXPECT_TRUE(events[0].events & kCanRead);
  char buffer[8];
  EXPECT_EQ(ReadSocket(sock, buffer, sizeof buffer), 2);

  CloseSocket(server);
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_NE(events[0].events & (kCanRead | kHungUp), 0u);
  EXPECT_EQ(ReadSocket(sock, buffer, sizeof buffer), 0);
  set.Remove(sock);
  ReleaseSocket(sock);
}

// A connection to a port where nothing listens is reported, and fails.
TEST(WindowsSockets, PollSetReportsARefusedConnection) {
  std::shared_ptr<Listener> listener = Listener::Open();
  ASSERT_TRUE(listener);
  const std::vector<PeerAddress> peers = ResolveStream("127.0.0.1", std::to_string(listener->Port()));
  listener.reset();  // nothing listens there now
  ASSERT_EQ(peers.size(), 1u);
  Socket sock = kNoSocket;
  const Connecting how = StartConnect(peers[0], sock);
  if (how == Connecting::Refused) return;  // refused at once
  ASSERT_EQ(how, Connecting::InProgress);
  EventSet set(EventSet::Kind::kPoll);
  ASSERT_TRUE(set.Add(sock, kCanRead | kCanWrite, 1));
  std::vector<SocketEvent> events(1);
  ASSERT_EQ(set.Wait(events, 10'000), 1);
  EXPECT_NE(ConnectResult(sock), 0);
  EXPECT_TRUE(HandshakeBack(sock)) << "a refusal is a handshake back, failed";
  set.Remove(sock);
  ReleaseSocket(sock);
}

}  // namespace
}  // namespace kestrova::platform
