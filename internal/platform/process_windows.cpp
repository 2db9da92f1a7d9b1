// Outside commands on Windows: each in a job object, which ends the command
// and everything it started at its limit and when we let go of it; programs
// started without waiting; and the console's stop events turned into a
// stop request.
#include "internal/platform/win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/platform/common.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

int ProcessID() { return static_cast<int>(GetCurrentProcessId()); }

// A process that we may not open is there all the same.
bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT;
}

namespace {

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

using Clock = std::chrono::steady_clock;

DWORD millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7fffffff));
}

}  // namespace

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The file to start for `program`: a name with a directory part as it
// stands, else the first match in %PATH%. Only ".exe" and ".com" files
// match, the kinds CreateProcessW starts itself; a name without one of
// them gets each added ("python3.11" finds python3.11.exe). An
// extensionless file beside git.exe may be a shell script, and a ".bat" or
// ".cmd" would be handed to cmd.exe, which parses the command line again
// by rules of its own, so an argument could run commands of its own. The
// working directory is not searched.
std::optional<fs::path> findProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  const std::wstring name = widen(program);
  const std::wstring ext = fs::path(name).extension().native();
  const bool runnable = CompareStringOrdinal(ext.c_str(), -1, L".exe", -1, TRUE) == CSTR_EQUAL ||
                        CompareStringOrdinal(ext.c_str(), -1, L".com", -1, TRUE) == CSTR_EQUAL;
  auto match = [&](const std::wstring& base) -> std::optional<std::wstring> {
    if (runnable) return isFile(base) ? std::optional(base) : std::nullopt;
    for (const wchar_t* e : {L".exe", L".com"})
      if (isFile(base + e)) return base + e;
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

namespace {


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
  std::optional<fs::path> file = findProgram(program);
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
  // this process dies first, unless the command is to outlive us.
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!options.outlive) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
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
  return ran;  // closing the job ends whatever the command left running, unless it outlives us
}

Result<> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::optional<fs::path> file = findProgram(program);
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

}  // namespace kestrova::platform
