// The processor this program was built for, as the service names it.
#pragma once

#include <string_view>

namespace kestrova::fingerprint {

// The name of the processor architecture this program was built for,
// spelled the way the service expects it ("amd64").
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

}  // namespace kestrova::fingerprint
