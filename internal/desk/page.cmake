# Writes page.html (IN) as the C++ file OUT behind kestrova::desk::Page(),
# with the build settings put in for their tokens (see page.h).
#   cmake -DIN=page.html -DOUT=page.cpp -DDEFAULT_API=... -DEXAMPLE_GIT=... -P page.cmake
file(READ "${IN}" page)
function(attribute value out)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  string(REPLACE "\"" "&quot;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
foreach(pair "KESTROVA_DEFAULT_API;${DEFAULT_API}" "KESTROVA_EXAMPLE_GIT;${EXAMPLE_GIT}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  string(FIND "${page}" "@${name}@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN} has no @${name}@")
  endif()
  attribute("${value}" value)
  string(REPLACE "@${name}@" "${value}" page "${page}")
endforeach()
# As hex, so no byte of the page can end a C++ literal early.
string(HEX "${page}" hex)
string(LENGTH "${hex}" digits)
set(bytes "")
foreach(at RANGE 0 ${digits} 32)
  string(SUBSTRING "${hex}" ${at} 32 line)
  if(line STREQUAL "")
    break()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," line "${line}")
  string(APPEND bytes "    ${line}\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from page.html; edit that file instead.
#include \"internal/desk/page.h\"

namespace kestrova::desk {
namespace {
constexpr char kBytes[] = {
${bytes}};
}  // namespace

std::string_view Page() { return {kBytes, sizeof kBytes}; }

}  // namespace kestrova::desk
")
file(RENAME "${OUT}.tmp" "${OUT}")
