// The hardware record: the disk and loopback measurements and what the
// system says about itself.
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "internal/base/text.h"
#include "internal/fingerprint/arch.h"
#include "internal/fingerprint/fingerprint.h"
#include "internal/fingerprint/measure.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/platform/sockets.h"

namespace kestrova::fingerprint {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kDiskBytes = 16 * kMiB;
constexpr size_t kRandomHead = 64;  // only this much of each block is random
constexpr size_t kPayloadBytes = 32;
constexpr auto kLoopbackWindow = std::chrono::milliseconds(200);
constexpr int kNameTries = 100;

double secondsSince(Clock::time_point start) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The disk test's file. However the test ends, the file is closed and then
// removed, failures of either ignored.
class DiskFile {
 public:
  DiskFile() = default;
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
  ~DiskFile() {
    if (handle_ == platform::kNoFile) return;
    platform::CloseFile(handle_);
    platform::RemoveFile(path_);
  }

  // Creates a new file "kestrova-disk-<digits>" in `dir`, never reusing one
  // that is there already; a taken name is retried with fresh digits.
  bool create(const std::filesystem::path& dir, bool haveRandom) {
    if (dir.empty()) return false;  // no temporary folder: not the current one instead
    for (int i = 0; i < kNameTries; ++i) {
      uint32_t n = haveRandom ? randombytes_random()
                              : static_cast<uint32_t>(Clock::now().time_since_epoch().count()) + i;
      std::filesystem::path path = dir / ("kestrova-disk-" + std::to_string(n));
      switch (platform::CreateNew(path, handle_)) {
        case platform::Created::Ok: path_ = std::move(path); return true;
        case platform::Created::Exists: continue;
        case platform::Created::Failed: return false;
      }
    }
    return false;
  }

  platform::FileHandle handle() const { return handle_; }

 private:
  platform::FileHandle handle_ = platform::kNoFile;
  std::filesystem::path path_;
};

std::string utcNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

Json Hardware::toJSON() const {
  Json j = Json::object();
  j["cpuModel"] = CPUModel;
  j["cpuCores"] = CPUCores;
  j["memoryMb"] = MemoryMB;
  j["diskWriteMBps"] = DiskWriteMBps;
  j["diskReadMBps"] = DiskReadMBps;
  j["os"] = OS;
  j["arch"] = Arch;
  j["loopbackRps"] = LoopbackRPS;
  j["container"] = nullptr;
  j["collectedAt"] = CollectedAt;
  return j;
}

Hardware Collect() {
  Hardware hw;
  std::tie(hw.DiskWriteMBps, hw.DiskReadMBps) = diskBench();
  hw.CPUCores = platform::LogicalCPUs();
  hw.OS = std::string(TrimSpace(output("uname", {"-sr"})));
  hw.LoopbackRPS = loopback();
  hw.CollectedAt = utcNow();
  hw.CPUModel = std::string(kArch);
  hw.Arch = std::string(kArch);
  hw.MemoryMB = 0;
  return hw;
}

std::pair<int64_t, int64_t> diskBench() {
  const bool haveRandom = sodium_init() >= 0;
  DiskFile file;
  if (!file.create(platform::TempDir(), haveRandom)) return {0, 0};

  std::vector<unsigned char> block(kMiB);
  if (haveRandom) randombytes_buf(block.data(), kRandomHead);

  Clock::time_point start = Clock::now();
  int64_t written = 0;
  while (written < kDiskBytes) {
    if (!platform::WriteAll(file.handle(), block.data(), block.size())) return {0, 0};
    written += static_cast<int64_t>(block.size());
  }
  platform::Flush(file.handle());
  const int64_t writeFigure = mbps(written, secondsSince(start));

  if (!platform::Rewind(file.handle())) return {writeFigure, 0};
  start = Clock::now();
  std::vector<unsigned char> back(kMiB);
  int64_t read = 0;
  for (int64_t n; (n = platform::ReadSome(file.handle(), back.data(), back.size())) > 0;) read += n;
  return {writeFigure, mbps(read, secondsSince(start))};
}

int64_t mbps(int64_t bytes, double seconds) {
  if (!(seconds > 0)) return 0;
  const double figure = static_cast<double>(bytes) / seconds / static_cast<double>(kMiB);
  // Converting a double beyond int64's range is undefined, so the rare
  // figure that large is held at the limit.
  if (figure >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(figure);
}

int64_t loopback() {
  std::shared_ptr<platform::Listener> listener = platform::Listener::Open();
  if (!listener) return 0;

  // The companion holds its own share of the listener, so it may outlive
  // this call when no connection can be made.
  std::thread companion;
  try {
    companion = std::thread([listener] {
      const platform::Socket conn = listener->Accept();
      if (conn == platform::kNoSocket) {
        // A connection the client already made would sit unread in the
        // backlog until the client's writes block for good; stopping the
        // listener resets it so the client's next write fails instead.
        listener->Stop();
        return;
      }
      char sink[kPayloadBytes];
      while (platform::ReadSocket(conn, sink, sizeof sink) > 0) {
      }
      platform::CloseSocket(conn);
    });
  } catch (const std::system_error&) {
    return 0;  // no thread to accept with: there is nothing to measure
  }

  const platform::Socket client = platform::ConnectLoopback(listener->Port());
  if (client == platform::kNoSocket) {
    listener->Stop();  // the companion's accept fails and it ends by itself
    companion.detach();
    return 0;
  }

  std::array<unsigned char, kPayloadBytes> payload{};
  const auto stamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<unsigned char>(stamp >> (8 * i));

  const Clock::time_point deadline = Clock::now() + kLoopbackWindow;
  int64_t count = 0;
  while (Clock::now() < deadline) {
    if (!platform::WriteAll(client, reinterpret_cast<const char*>(payload.data()), payload.size())) break;
    ++count;
  }
  platform::CloseSocket(client);  // the end of the stream ends the companion's reading
  companion.join();
  return count * 5;  // the listener goes with the last share of it
}

std::string output(const std::string& name, const std::vector<std::string>& args) {
  std::optional<std::string> out = platform::CaptureOutput(name, args);
  return out ? std::string(TrimSpace(*out)) : std::string();
}

}  // namespace kestrova::fingerprint
