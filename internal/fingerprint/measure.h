// The measurements behind Collect, private to this folder: hardware.cpp
// holds them, and the tests take them one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::fingerprint {

// The write and read figures, in MB/s, of 16 MiB through a temporary file;
// 0 for what could not be measured.
std::pair<int64_t, int64_t> diskBench();

// `bytes` over `seconds` in whole MB/s; 0 when seconds <= 0.
int64_t mbps(int64_t bytes, double seconds);

// 32-byte writes per second over loopback TCP; always a multiple of 5.
int64_t loopback();

// The trimmed standard output of a command; empty when it cannot be started
// or fails.
std::string output(const std::string& name, const std::vector<std::string>& args);

}  // namespace kestrova::fingerprint
