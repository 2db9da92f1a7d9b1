# Writes the bytes of IN, exactly, as a char array in the C++ file OUT, behind
# the function NAME in namespace kestrova::localrun.
#   cmake -DIN=boot.sh -DOUT=boot_script.cpp -DNAME=bootScript -P embed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed.cmake)
file(READ "${IN}" hex HEX)
get_filename_component(source "${IN}" NAME)
embed_hex("${hex}" "${source}" localrun "${NAME}" "#include <string_view>" "${OUT}")
