# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers, whose threads std::thread needs), against the libraries that
# scripts/windows-deps builds, and runs what it builds under wine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake [-DKESTROVA_WINDOWS_DEPS=prefix]
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kestrova_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${kestrova_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kestrova_host}-g++-posix)
set(CMAKE_RC_COMPILER ${kestrova_host}-windres)
set(CMAKE_AR ${kestrova_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${kestrova_host}-ranlib CACHE FILEPATH "")

set(KESTROVA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps" CACHE PATH
    "where scripts/windows-deps put the Windows libraries")
get_filename_component(KESTROVA_WINDOWS_DEPS "${KESTROVA_WINDOWS_DEPS}" ABSOLUTE)
# The try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_WINDOWS_DEPS)

# Only the mingw sysroot and the deps prefix are searched for libraries and
# headers; the Linux ones would link but not run.
set(CMAKE_FIND_ROOT_PATH /usr/${kestrova_host} "${KESTROVA_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives first, so the program carries its libraries.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)

# Debian's wine64 package puts its loader outside PATH.
find_program(KESTROVA_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT KESTROVA_WINE64)
  find_program(KESTROVA_WINE64 NAMES wine64)
endif()
if(KESTROVA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTROVA_WINE64}")
endif()
