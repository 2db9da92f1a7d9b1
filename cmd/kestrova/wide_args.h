// The program's arguments as Windows hands them over (UTF-16), made UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kestrova::cmd {

// The UTF-8 form of a UTF-16 text. A surrogate without its partner is no
// character at all; it is an error rather than a replacement character, so
// a path or token is never silently changed.
Result<std::string> Utf16ToUtf8(std::u16string_view text);

// Every argument after the program's name, made UTF-8. The error names the
// position of the first argument that is not valid UTF-16 (1 is the first
// after the name).
Result<std::vector<std::string>> ArgsToUtf8(const std::vector<std::u16string_view>& args);

}  // namespace kestrova::cmd
