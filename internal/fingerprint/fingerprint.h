// What kind of computer a run measured on: the hardware record and the
// stable machine identifier. Neither ever fails: what cannot be obtained is
// reported as 0 or as empty text.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace kestrova::fingerprint {

struct Hardware {
  std::string CPUModel;      // the build's architecture name, "amd64" on x86-64
  int64_t CPUCores = 0;      // logical processors this process may run on
  int64_t MemoryMB = 0;      // not measured: always 0
  int64_t DiskWriteMBps = 0;
  int64_t DiskReadMBps = 0;
  std::string OS;            // trimmed output of "uname -sr", or empty
  std::string Arch;          // the build's architecture name
  int64_t LoopbackRPS = 0;   // 32-byte writes per second over loopback TCP
  // container: always null
  std::string CollectedAt;   // UTC, RFC 3339 with whole seconds and "Z"

  // The JSON form, members in the record's field order.
  Json toJSON() const;
};

// Measures this computer: about the time of 16 MiB written and read, plus
// 200 ms, plus one run of uname.
Hardware Collect();

// 32 lower-case hexadecimal characters that stay the same for this computer.
std::string MachineID();

}  // namespace kestrova::fingerprint
