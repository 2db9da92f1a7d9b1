// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// Removes leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed, carriage return, and the Unicode white space
// characters written in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Removes every trailing "/".
std::string_view TrimSlash(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kestrova
