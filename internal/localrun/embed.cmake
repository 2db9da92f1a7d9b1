# Writes the bytes of IN, exactly, as a char array in the C++ file OUT, behind
# the function NAME in namespace kestrova::NAMESPACE (localrun when not given).
#   cmake -DIN=boot.sh -DOUT=boot_script.cpp -DNAME=bootScript -P embed.cmake
if(NOT NAMESPACE)
  set(NAMESPACE localrun)
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
# Sixteen bytes a line, so a compiler message points somewhere readable.
set(bytes "")
foreach(at RANGE 0 ${digits} 32)
  string(SUBSTRING "${hex}" ${at} 32 line)
  if(line STREQUAL "")
    break()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," line "${line}")
  string(APPEND bytes "    ${line}\n")
endforeach()
get_filename_component(source "${IN}" NAME)
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${source}; edit that file instead.
#include <string_view>

namespace kestrova::${NAMESPACE} {
namespace {
constexpr char kBytes[] = {
${bytes}};
}  // namespace

std::string_view ${NAME}() { return {kBytes, sizeof kBytes}; }

}  // namespace kestrova::${NAMESPACE}
")
file(RENAME "${OUT}.tmp" "${OUT}")
