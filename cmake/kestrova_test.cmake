# How every test is declared: its program, its links, its time limit and
# its environment, set once here.
#
#   kestrova_test(name SOURCES file... [LIBS target...] [DEFINITIONS def...]
#                 [DEPENDS target...] [THREADS])
#
# makes the test program `name` of SOURCES, linked with LIBS, the tests'
# helpers (internal/testutil) and GoogleTest's main, and the ctest `name`
# that runs it. DEPENDS are built before it (the programs that it starts).
# THREADS marks a test whose code under test runs threads of its own: it
# carries the label "threads", which the thread-sanitizer preset selects,
# and the target `threaded_tests` builds it.
#
#   kestrova_test_properties(test... [THREADS])
#
# gives tests declared otherwise (scripts) the same limit and environment.
#
# The Windows build makes only the tests in KESTROVA_WINDOWS_TESTS: the
# others use POSIX headers, the stand-in service or Linux programs, which a
# Windows program cannot wait on under wine. CTest runs those under wine
# (CMAKE_CROSSCOMPILING_EMULATOR), with their output capped
# (run_capped.py); kestrova_capped is that command's start, for tests
# declared otherwise.
# BUILD_TESTING=OFF makes no test at all.

set(KESTROVA_TEST_TIMEOUT 300 CACHE STRING
    "seconds a test may take in the plain build; the sanitizer builds allow more")

# How much slower the sanitizer builds run the same tests, with room to spare.
set(kestrova_test_scale 1)
set(kestrova_test_environment "")
if(KESTROVA_SANITIZE STREQUAL "address")
  set(kestrova_test_scale 4)
  # Abort rather than exit with status 1, so a finding in a child process
  # cannot pass for the status that a test expects.
  list(APPEND kestrova_test_environment
       "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
       "UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1")
elseif(KESTROVA_SANITIZE STREQUAL "thread")
  set(kestrova_test_scale 10)
  list(APPEND kestrova_test_environment
       "TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
endif()
if(WIN32)
  # Wine kept to the build tree, also when ctest is run by hand: its prefix
  # there, no menu entries in the home folder, no debug chatter.
  list(APPEND kestrova_test_environment "WINEPREFIX=${PROJECT_BINARY_DIR}/wine" "WINEDEBUG=-all"
       "WINEDLLOVERRIDES=winemenubuilder.exe=d")
endif()
math(EXPR kestrova_test_timeout "${KESTROVA_TEST_TIMEOUT} * ${kestrova_test_scale}")

# A plain list, not a cache entry, so that a build folder made before a test
# joined it still picks the test up.
set(KESTROVA_WINDOWS_TESTS base_test cmd_args_test cmd_flags_test cmd_manifest_test
    runner_text_test platform_windows_test)
# Bytes of output a Windows test may write before it is stopped: one that
# prints without end (under wine, a missing return in the entry has) would
# otherwise fill CTest's log and the disk within its time limit.
set(KESTROVA_TEST_OUTPUT_LIMIT 1048576 CACHE STRING "bytes of output a Windows test may write")
set(kestrova_capped "")
if(WIN32)
  # Debian's python3 first: a version manager's shim on PATH costs half a
  # second for every test.
  find_program(KESTROVA_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
  set(kestrova_capped ${KESTROVA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/run_capped.py
      ${KESTROVA_TEST_OUTPUT_LIMIT})
endif()

add_custom_target(threaded_tests)

function(kestrova_test_properties)
  cmake_parse_arguments(PARSE_ARGV 0 arg "THREADS" "" "")
  set_tests_properties(${arg_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${kestrova_test_timeout})
  if(kestrova_test_environment)
    set_tests_properties(${arg_UNPARSED_ARGUMENTS} PROPERTIES
                         ENVIRONMENT "${kestrova_test_environment}")
  endif()
  if(arg_THREADS)
    set_tests_properties(${arg_UNPARSED_ARGUMENTS} PROPERTIES LABELS threads)
  endif()
endfunction()

function(kestrova_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "THREADS" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kestrova_test(${name}) has no SOURCES")
  endif()
  if(NOT BUILD_TESTING OR (WIN32 AND NOT name IN_LIST KESTROVA_WINDOWS_TESTS))
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} kestrova_base kestrova_warnings
                        GTest::gtest_main)
  # The helpers are POSIX code; the Windows tests do without them.
  if(NOT WIN32)
    target_link_libraries(${name} PRIVATE kestrova_testutil)
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  if(WIN32)
    add_test(NAME ${name} COMMAND ${kestrova_capped} ${CMAKE_CROSSCOMPILING_EMULATOR}
             $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(arg_THREADS)
    target_link_libraries(${name} PRIVATE Threads::Threads)
    kestrova_test_properties(${name} THREADS)
    add_dependencies(threaded_tests ${name})
  else()
    kestrova_test_properties(${name})
  endif()
endfunction()
