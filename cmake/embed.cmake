# embed_hex(HEX SOURCE NAMESPACE NAME INCLUDE OUT): writes the bytes given as
# hexadecimal digits, exactly, as a char array in the C++ file OUT, behind the
# function NAME in namespace kestrova::NAMESPACE. INCLUDE is the header line to
# put first; SOURCE names the file the bytes came from. The file is written
# under another name and renamed, so a build cut short leaves no half file.
function(embed_hex hex source namespace name include out)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "${source} is empty")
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
  file(WRITE "${out}.tmp"
"// Generated at build time from ${source}; edit that file instead.
${include}

namespace kestrova::${namespace} {
namespace {
constexpr char kBytes[] = {
${bytes}};
}  // namespace

std::string_view ${name}() { return {kBytes, sizeof kBytes}; }

}  // namespace kestrova::${namespace}
")
  file(RENAME "${out}.tmp" "${out}")
endfunction()
