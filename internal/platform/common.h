// What the POSIX and Windows implementations share, private to this folder:
// the bounds of a command's output and of the wait after a kill, and the
// helpers both sides use.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/files.h"

namespace kestrova::platform {

inline constexpr size_t kMaxOutput = size_t{4} << 20;  // the last 4 MiB of a command's output are kept
// After the kill, how long the output may stay silent, and how long we wait
// for its end at most: a process that left the process group or the job
// object, or a handle passed to a process outside them, can hold it open.
inline constexpr auto kQuietAfterKill = std::chrono::milliseconds(200);
inline constexpr auto kGraceAfterKill = std::chrono::seconds(2);

// "3 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string limitText(std::chrono::milliseconds limit);

// Keeps the last `room` bytes of `out`.
void keepTail(std::string& out, size_t room);

// FileError for a system error number (errno or posix_spawn's result).
Error osError(std::string_view op, const std::filesystem::path& path, int err);

// The file that Run and StartDetached would start for `program`, by the
// system's rule of the search path (process_posix.cpp, process_windows.cpp);
// nullopt when there is none.
std::optional<std::filesystem::path> findProgram(const std::string& program);

// `path` opened for reading when it is a regular file (links followed), for
// ReadSmallFile; nullopt for anything else and when it cannot be opened. The
// open never waits: a FIFO without a writer would hold it for ever, past the
// signals that stop a run (files_posix.cpp, files_windows.cpp).
std::optional<FileHandle> openRegularFile(const std::filesystem::path& path);

}  // namespace kestrova::platform
