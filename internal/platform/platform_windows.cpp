// The Windows side of the platform seam: a step-for-step translation of
// platform_posix.cpp. Outside commands run in a job object instead of a
// process group. The token is enciphered for the current user with the
// data protection API (DPAPI) and kept in a file beside config.json.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <io.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>
#include <dpapi.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include "internal/platform/platform.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kTokenFile = L"token.dpapi";

// UTF-16 to UTF-8 and back through the system's converter, which puts U+FFFD
// for what does not convert: std::filesystem's own conversions throw on an
// unpaired surrogate or on bytes that are not UTF-8.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int len = static_cast<int>(w.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

std::string lastError(std::string_view op, const fs::path& path) {
  DWORD code = GetLastError();
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = text ? text : "error " + std::to_string(code);
  LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return std::string(op) + " " + narrow(path.native()) + ": " + reason;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Quotes one argument the way CommandLineToArgvW splits it again.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

std::wstring getenvWide(const std::wstring& name) {
  DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  value.resize(n);
  return value;
}

}  // namespace

std::string Getenv(const std::string& name) { return narrow(getenvWide(widen(name))); }

// From the variable's UTF-16 as it stands: a trip through a narrow string
// would garble a folder whose name is not ASCII.
fs::path ConfigDir() {
  if (std::wstring appData = getenvWide(L"AppData"); !appData.empty()) return fs::path(appData);
  return ".";
}

int ProcessID() { return static_cast<int>(GetCurrentProcessId()); }

// Windows has no user ids to give files back to.
std::optional<std::pair<unsigned, unsigned>> UserIDs() { return std::nullopt; }

std::string PathText(const fs::path& path) { return narrow(path.native()); }

fs::path TempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);  // GetTempPathW
  return ec ? fs::path(".") : dir;
}

bool IsTerminal(Stream stream) {
  return ::_isatty(stream == Stream::Out ? 1 : 2) != 0;
}

int LogicalCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

std::optional<std::string> LoadToken(const fs::path& dir) {
  auto sealed = readFile(dir / kTokenFile);
  if (!sealed) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(sealed->size()),
               reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string token(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return token;
}

Result<> StoreToken(const fs::path& dir, std::string_view token) {
  const fs::path path = dir / kTokenFile;
  if (token.empty()) {
    if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      return Fail(lastError("remove", path));
    return {};
  }
  DATA_BLOB in{static_cast<DWORD>(token.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Kestrova runner token", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Fail(lastError("protect the token for", path));
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return WriteFileAtomic(path, sealed);
}

// Windows files have no permission bits; `mode` is for the other systems.
Result<> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned) {
  fs::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  DWORD written = 0;
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && FlushFileBuffers(h);
  std::string err = ok ? "" : lastError("write", path);
  CloseHandle(h);
  if (ok && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    err = lastError("write", path);
  }
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return Fail(err);
  }
  return {};
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  const fs::path base = TempDir();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[17];
    swprintf(suffix, 17, L"%08x%08x", random(), random());
    fs::path dir = base / (widen(std::string(prefix)) + suffix);
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      std::error_code ec;
      fs::path full = fs::absolute(dir, ec);
      if (ec) {
        RemoveDirectoryW(dir.c_str());
        return Fail("make a directory in " + base.string() + ": " + ec.message());
      }
      return full.lexically_normal();
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Fail(lastError("make a directory in", base));
  }
  return Fail("make a directory in " + base.string() + ": no free name");
}

Result<NewFile> NewFile::CreateTemp(std::string_view prefix, std::string_view suffix) {
  const fs::path base = TempDir();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t part[17];
    swprintf(part, 17, L"%08x%08x", random(), random());
    fs::path path = base / (widen(prefix) + part + widen(suffix));
    // CREATE_NEW never opens what stands there; the file inherits the
    // temporary directory's permissions, which are the user's own.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return NewFile(path, reinterpret_cast<std::intptr_t>(h));
    if (GetLastError() != ERROR_FILE_EXISTS) return Fail(lastError("make a file in", base));
  }
  return Fail("make a file in " + base.string() + ": no free name");
}

Result<NewFile> NewFile::Create(const fs::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the path counts as existing
  // instead of being followed.
  auto create = [&] {
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE h = create();
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    DWORD attrs = GetFileAttributesW(path.c_str());  // of the link itself, if it is one
    bool dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    bool link = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
    if (dir && !link) return Fail("open " + path.string() + ": is a directory");
    // A directory link goes with RemoveDirectoryW, which removes the link only.
    BOOL removed = dir ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) return Fail(lastError("open", path));
    h = create();
  }
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  return NewFile(path, reinterpret_cast<std::intptr_t>(h));
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<> NewFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail("write " + path_.string() + ": the file is closed");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return Fail(lastError("write", path_));
    data.remove_prefix(written);
  }
  return {};
}

Result<> NewFile::Close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return Fail(lastError("close", path_));
  return {};
}

namespace {

constexpr size_t kMaxOutput = size_t{4} << 20;  // the last 4 MiB of a command's output are kept
// After the kill, how long the output may stay silent, and how long we wait
// for its end at most: a process that got out of the job, or a handle that
// was passed to a process outside it, can hold the pipe open.
constexpr auto kQuietAfterKill = std::chrono::milliseconds(200);
constexpr auto kGraceAfterKill = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// Closes a handle on every way out.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

DWORD millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7fffffff));
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

void keepTail(std::string& out, size_t room) {
  if (out.size() > room) out.erase(0, out.size() - room);
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The file to start for `program`: a name with a directory part as it
// stands, else the first match in %PATH%. A name without an extension
// matches only with ".exe" or ".com", the kinds CreateProcessW starts
// itself (an extensionless file beside git.exe may be a shell script). The
// working directory is not searched.
std::optional<std::wstring> findProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  const std::wstring name = widen(program);
  const bool bare = fs::path(name).extension().empty();
  auto match = [&](const std::wstring& base) -> std::optional<std::wstring> {
    if (!bare) return isFile(base) ? std::optional(base) : std::nullopt;
    for (const wchar_t* ext : {L".exe", L".com"})
      if (isFile(base + ext)) return base + ext;
    return std::nullopt;
  };
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return match(name);
  const std::wstring path = widen(Getenv("PATH"));
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      if (auto found = match(dir + name)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// One pipe for both outputs. A named pipe rather than an anonymous one,
// because only its reading end can wait with a deadline (overlapped); the
// command's end is an ordinary inheritable handle.
bool makePipe(OwnedHandle& readEnd, OwnedHandle& writeEnd) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\kestrova-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
  // One instance, and it must be new: nobody else can take the writing side.
  readEnd.h = CreateNamedPipeW(name.c_str(),
                               PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               1, 0, 64 * 1024, 0, nullptr);
  if (!readEnd.valid()) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writeEnd.h = CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!writeEnd.valid()) return false;
  // The client is connected already; this only confirms it.
  OVERLAPPED ov{};
  OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;
  ov.hEvent = event.h;
  if (ConnectNamedPipe(readEnd.h, &ov)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_PIPE_CONNECTED) return true;
  if (err != ERROR_IO_PENDING) return false;
  DWORD unused = 0;
  return GetOverlappedResult(readEnd.h, &ov, &unused, TRUE) != 0;
}

// Why a command was ended, if it was.
enum class Kill { None, Limit, Stop };

// The stop request of a command as an event that the waits below include:
// the request's watch sets it. Without a stop request the handle is null
// and the waits leave it out.
class StopWake {
 public:
  explicit StopWake(const StopRequest* stop) {
    if (stop == nullptr) return;
    event_.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event_.valid()) return;
    HANDLE h = event_.h;
    watch_ = stop->OnStop([h] { SetEvent(h); });
  }
  ~StopWake() { watch_.reset(); }  // before the event closes
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  HANDLE event() const { return event_.valid() ? event_.h : nullptr; }

 private:
  OwnedHandle event_;
  StopRequest::Watch watch_;
};

// Waits for `h`, and for `stop` too when there is one: WAIT_OBJECT_0 for
// `h`, WAIT_OBJECT_0 + 1 for the stop.
DWORD waitWithStop(HANDLE h, HANDLE stop, DWORD timeout) {
  if (stop == nullptr) return WaitForSingleObject(h, timeout);
  HANDLE both[2] = {h, stop};
  return WaitForMultipleObjects(2, both, FALSE, timeout);
}

// Collects the output until it ends, or, with a deadline, until the
// deadline, or until the stop is requested: then the job is ended and the
// rest read while it keeps coming. Returns why the kill was made.
Kill collect(HANDLE readEnd, HANDLE job, std::optional<Clock::time_point> deadline, HANDLE stop,
             std::string& out) {
  OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Kill killed = Kill::None;
  if (!event.valid()) {
    if (deadline) {
      // Without a way to wait, keep the limit by ending the command now.
      TerminateJobObject(job, 1);
      killed = Kill::Limit;
    }
    return killed;
  }
  OVERLAPPED ov{};
  ov.hEvent = event.h;
  std::string buf(64 * 1024, '\0');
  bool pending = false;
  Clock::time_point graceEnd{}, lastData{};
  auto kill = [&](Kill why) {
    TerminateJobObject(job, 1);
    killed = why;
    graceEnd = lastData = Clock::now();
    graceEnd += kGraceAfterKill;
  };
  for (;;) {
    if (!pending) {
      ResetEvent(ov.hEvent);
      if (!ReadFile(readEnd, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) &&
          GetLastError() != ERROR_IO_PENDING)
        break;  // ERROR_BROKEN_PIPE: every writer has closed its end
      pending = true;  // also when it completed at once: the event is set
    }
    DWORD timeout = INFINITE;
    if (killed != Kill::None) {
      Clock::time_point until = std::min(graceEnd, lastData + kQuietAfterKill);
      if (Clock::now() >= until) break;
      timeout = millisUntil(until);
    } else if (deadline) {
      if (Clock::now() >= *deadline) {
        kill(Kill::Limit);
        continue;
      }
      timeout = millisUntil(*deadline);
    }
    DWORD w = waitWithStop(ov.hEvent, killed == Kill::None ? stop : nullptr, timeout);
    if (w == WAIT_TIMEOUT) continue;
    if (w == WAIT_OBJECT_0 + 1) {
      kill(Kill::Stop);
      continue;
    }
    if (w != WAIT_OBJECT_0) break;
    pending = false;
    DWORD got = 0;
    if (!GetOverlappedResult(readEnd, &ov, &got, FALSE)) break;  // broken pipe: the end
    out.append(buf.data(), got);
    if (out.size() > 2 * kMaxOutput) keepTail(out, kMaxOutput);
    if (killed != Kill::None) lastData = Clock::now();
  }
  if (pending) {
    // The buffer and the OVERLAPPED must outlive the read.
    CancelIoEx(readEnd, &ov);
    DWORD unused = 0;
    GetOverlappedResult(readEnd, &ov, &unused, TRUE);
  }
  return killed;
}

// Our environment with `extra` set on top, as a block for CreateProcessW:
// a name we have already (compared without regard to case, as Windows
// does) is replaced, and the entries are sorted by name, as the block is
// documented to be.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(env);
  }
  // Names such as "=C:", which keep a drive's working directory, begin with
  // "=": the name ends at the first "=" after the first character.
  auto nameOf = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); };
  auto compare = [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE);
  };
  for (const auto& [name, value] : extra) {
    const std::wstring wide = widen(name);
    std::erase_if(entries, [&](const std::wstring& e) { return compare(nameOf(e), wide) == CSTR_EQUAL; });
    entries.push_back(wide + L"=" + widen(value));
  }
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return compare(nameOf(a), nameOf(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

Ran Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Ran ran;
  std::optional<std::wstring> file = findProgram(program);
  if (!file) {
    ran.status = Fail(program + ": not found on the search path", ErrorKind::NotFound);
    return ran;
  }
  // Watched before the check, so a request made in between still wakes us.
  const StopWake stop(options.stop);
  if (options.stop != nullptr && options.stop->Requested()) {
    ran.status = Fail("stopped");
    return ran;
  }

  OwnedHandle readEnd, writeEnd;
  if (!makePipe(readEnd, writeEnd)) {
    ran.status = Fail(lastError("start", program));
    return ran;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) {
    ran.status = Fail(lastError("start", program));
    return ran;
  }

  // The job ends the command and everything it starts: at the limit through
  // TerminateJobObject, and in any case when its handle is closed, also if
  // this process dies first.
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.valid() ||
      !SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ran.status = Fail(lastError("start", program));
    return ran;
  }

  // Only these two handles are inherited, whatever else is inheritable.
  HANDLE inherited[2] = {writeEnd.h, nul.h};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listStorage(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  if (listSize == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    ran.status = Fail(lastError("start", program));
    return ran;
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } listGuard{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    ran.status = Fail(lastError("start", program));
    return ran;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = options.withStderr ? writeEnd.h : nul.h;
  si.lpAttributeList = list;

  std::wstring cmdline = quoteArg(widen(program));
  for (const std::string& a : args) cmdline += L" " + quoteArg(widen(a));

  // The console is where git and ssh ask their questions. A console of its
  // own without a window (CREATE_NO_WINDOW) would let a question wait where
  // nobody sees it; with none at all (DETACHED_PROCESS) opening CONIN$ fails
  // and the question with it. git starts its own helpers, ssh among them,
  // without a console when it has none.
  DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                (options.noTerminal ? DETACHED_PROCESS : CREATE_NO_WINDOW);
  std::wstring env;
  if (!options.extraEnv.empty()) {
    env = environmentBlock(options.extraEnv);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }

  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts can escape it.
  BOOL started = CreateProcessW(file->c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                                env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi);
  if (!started) {
    ran.status = Fail(lastError("start", program));
    return ran;
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  writeEnd.reset();  // the command's copy is now the only one: its end is the output's end
  nul.reset();
  if (!AssignProcessToJobObject(job.h, process.h)) {
    ran.status = Fail(lastError("start", program));
    TerminateProcess(process.h, 1);
    return ran;
  }
  ResumeThread(thread.h);
  thread.reset();

  std::optional<Clock::time_point> deadline;
  if (options.limit.count() > 0) deadline = Clock::now() + options.limit;
  Kill killed = collect(readEnd.h, job.h, deadline, stop.event(), ran.output);
  readEnd.reset();
  keepTail(ran.output, kMaxOutput);

  // The output has ended, but the command may go on running; the limit and
  // the stop request still hold for it.
  if (killed == Kill::None) {
    for (;;) {
      DWORD timeout = deadline ? millisUntil(*deadline) : INFINITE;
      DWORD w = waitWithStop(process.h, stop.event(), timeout);
      if (w == WAIT_OBJECT_0 + 1) {
        TerminateJobObject(job.h, 1);
        killed = Kill::Stop;
        break;
      }
      if (w != WAIT_TIMEOUT) break;
      if (Clock::now() >= *deadline) {
        TerminateJobObject(job.h, 1);
        killed = Kill::Limit;
        break;
      }
    }
  }
  if (killed != Kill::None)
    WaitForSingleObject(process.h,
                        static_cast<DWORD>(std::chrono::milliseconds(kGraceAfterKill).count()));

  DWORD code = 0;
  if (killed == Kill::Stop) {
    ran.status = Fail("stopped");
  } else if (killed == Kill::Limit) {
    ran.status = Fail("killed after " + limitText(options.limit), ErrorKind::Timeout);
  } else if (!GetExitCodeProcess(process.h, &code)) {
    ran.status = Fail(lastError("wait for", program));
  } else if (code != 0) {
    ran.status = Fail("exit status " + std::to_string(code));
  }
  return ran;  // closing the job ends whatever the command left running
}

Result<> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::optional<std::wstring> file = findProgram(program);
  if (!file) return Fail(program + ": not found on the search path", ErrorKind::NotFound);
  std::wstring cmdline = quoteArg(widen(program));
  for (const std::string& a : args) cmdline += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles inherited and no job: the program outlives this process.
  if (!CreateProcessW(file->c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return Fail(lastError("start", program));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

namespace {

StopRequest* consoleStop = nullptr;

// Runs on a thread that the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      consoleStop->Request(130);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      consoleStop->Request(129);
      // Returning would end the process at once, in the middle of the
      // clean-up. The system gives a closed console a few seconds (5 s by
      // default) before it ends the process anyway; the process ends sooner
      // on its own when the clean-up is done and main returns.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void IgnoreBrokenPipe() {}

void StopOnSignals(StopRequest& stop) {
  static std::once_flag once;
  std::call_once(once, [&stop] {
    consoleStop = &stop;
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
  });
}

bool OnSearchPath(const std::string& program) { return findProgram(program).has_value(); }

std::optional<std::string> CaptureOutput(const std::string& name,
                                         const std::vector<std::string>& args) {
  Ran ran = Run(name, args, RunOptions{.limit = std::chrono::milliseconds(0), .withStderr = false});
  if (!ran.status) return std::nullopt;
  return std::move(ran.output);
}

namespace {

// A copy to `to` is made under a hidden name beside it: "." and to's name,
// ".tmp-", then a random part. The name does not end in ".exe", so a copy
// cut short is no program that the search path finds.
std::wstring copyPrefix(const fs::path& to) { return L"." + to.filename().wstring() + L".tmp-"; }

// Removes what copies to `to` that were cut short left beside it: ours, and
// the visible to's-name".tmp-" files of copies made before they were
// hidden. Failures are ignored; a leftover that stays does no harm there.
void removeCopyLeftovers(const fs::path& to) {
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(L".");
  for (const std::wstring& prefix : {copyPrefix(to), to.filename().wstring() + L".tmp-"}) {
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((dir / (prefix + L"*")).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const fs::path leftover = dir / found.cFileName;
      SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only one resists deletion
      DeleteFileW(leftover.c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
}

}  // namespace

// Windows files have no permission bits; `mode` is for the other systems.
// A running program's file cannot be replaced here: the rename fails and
// the old file stays as it was.
Result<> CopyFileAtomic(const fs::path& from, const fs::path& to, unsigned) {
  OwnedHandle in(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid()) return Fail(lastError("open", from));
  removeCopyLeftovers(to);
  const fs::path tmp = to.parent_path() / (copyPrefix(to) + std::to_wstring(GetCurrentProcessId()) +
                                           L"-" + std::to_wstring(GetTickCount64()));
  OwnedHandle out(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!out.valid()) return Fail(lastError("open", to));
  std::string err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      err = lastError("read", from);
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.h, buf.data(), got, &written, nullptr) || written != got) {
      err = lastError("write", to);
      break;
    }
  }
  if (err.empty() && !FlushFileBuffers(out.h)) err = lastError("write", to);
  out.reset();
  // The attribute would stay with the file through the rename.
  if (err.empty() && !SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL)) err = lastError("write", to);
  if (err.empty() && !MoveFileExW(tmp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    err = lastError("write", to);
  if (!err.empty()) {
    DeleteFileW(tmp.c_str());
    return Fail(err);
  }
  return {};
}

Result<bool> SameFile(const fs::path& a, const fs::path& b) {
  // No access asked for, and every sharing allowed: a running program or an
  // open file can be looked at too. Backup semantics opens directories.
  auto identity = [](const fs::path& p) -> Result<BY_HANDLE_FILE_INFORMATION> {
    OwnedHandle h(CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return Fail(lastError("stat", p));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return Fail(lastError("stat", p));
    return info;
  };
  auto ia = identity(a);
  if (!ia) return Fail(ia.error());
  auto ib = identity(b);
  if (!ib) return Fail(ib.error());
  return ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

Result<fs::path> ExecutablePath() {
  // The name is cut off, without an error, when the buffer is too small.
  for (DWORD size = MAX_PATH; size <= 64 * 1024; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return Fail(lastError("find the file of", fs::path(L"this program")));
    if (n < size) {
      buf.resize(n);
      return fs::path(buf);
    }
  }
  return Fail("find the file of this program: the name is too long");
}

}  // namespace kestrova::platform
