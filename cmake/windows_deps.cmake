# The libraries of the Windows build, from the prefix that
# scripts/windows-deps fills, under the names that the Linux build's
# pkg-config modules give them, so every folder links the same names.
# All are static: the program carries them and needs no DLL beside it.
set(deps "${KESTROVA_WINDOWS_DEPS}")
if(NOT EXISTS "${deps}/stamp")
  message(FATAL_ERROR "no Windows libraries in ${deps}: run scripts/windows-deps first")
endif()

function(kestrova_windows_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES;DEFINITIONS;LINK")
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(files "")
  foreach(lib IN LISTS arg_LIBRARIES)
    # The deps prefix only: a stray import library elsewhere would want a DLL.
    find_library(kestrova_lib_${lib} NAMES lib${lib}.a PATHS "${deps}/lib" NO_DEFAULT_PATH
                 NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    list(APPEND files "${kestrova_lib_${lib}}")
  endforeach()
  target_include_directories(${name} SYSTEM INTERFACE "${deps}/include")
  target_link_libraries(${name} INTERFACE ${files} ${arg_LINK})
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} INTERFACE ${arg_DEFINITIONS})
  endif()
endfunction()

# curl over OpenSSL, with their system libraries named here: curl's
# pkg-config file names the import library of a pthread DLL, which would
# then be needed. crypt32 is the certificate store that curl reads into
# OpenSSL's; user32 and gdi32 are what OpenSSL's libcrypto asks of Windows.
kestrova_windows_library(PkgConfig::CURL LIBRARIES curl ssl crypto DEFINITIONS CURL_STATICLIB
  LINK bcrypt ws2_32 crypt32 secur32 iphlpapi advapi32 normaliz user32 gdi32)
kestrova_windows_library(PkgConfig::SODIUM LIBRARIES sodium DEFINITIONS SODIUM_STATIC)
kestrova_windows_library(PkgConfig::LIBZIP LIBRARIES zip DEFINITIONS ZIP_STATIC
  LINK /usr/x86_64-w64-mingw32/lib/libz.a bcrypt advapi32)
kestrova_windows_library(PkgConfig::RE2 LIBRARIES re2 LINK Threads::Threads)
# A plain C parser with no system library of its own.
kestrova_windows_library(http_parser::http_parser LIBRARIES http_parser)
# The full header; without OpenSSL it serves plain http, which is all the
# desktop window needs. It wants the Windows 10 API.
kestrova_windows_library(PkgConfig::HTTPLIB DEFINITIONS _WIN32_WINNT=0x0A00
  LINK ws2_32 crypt32)
# Debian's header, through a folder that holds only nlohmann/: the whole
# Linux include folder would shadow mingw's own headers.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${deps}/include")
