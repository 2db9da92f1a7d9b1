// The operating system calls behind the measurements, private to this folder.
//
// sys_posix.cpp is built on Linux and the other POSIX systems, sys_windows.cpp
// on Windows. Handles are plain integers so no system header leaks out of
// here; kNone marks "no handle" on both (INVALID_HANDLE_VALUE is all bits
// set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestrova::fingerprint::sys {

// The names of the architecture and operating system this program was built
// for, spelled the way the service expects them ("amd64", "windows").
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#elif defined(__arm__) || defined(_M_ARM)
inline constexpr std::string_view kArch = "arm";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kOS = "freebsd";
#else
inline constexpr std::string_view kOS = "unix";
#endif

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// --- Files

enum class Created { Ok, Exists, Failed };

// Creates `path` for reading and writing; never opens a file that exists
// already (Exists then). `file` is set only with Ok.
Created createNew(const std::filesystem::path& path, Handle& file);
// Writes all of `data`; false when a write fails.
bool writeAll(Handle file, const void* data, size_t size);
// Reads at most `size` bytes: the count read, 0 at the end, -1 on failure.
int64_t readSome(Handle file, void* data, size_t size);
void flush(Handle file);
bool rewind(Handle file);
void closeFile(Handle file);
void removeFile(const std::filesystem::path& path);

}  // namespace kestrova::fingerprint::sys
