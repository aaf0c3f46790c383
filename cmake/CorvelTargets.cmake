# Helpers shared by every subsystem folder, so that adding a source or a test
# file never needs a CMakeLists edit.

include(UnityBatches)
include(ProductUnityBatches)

# corvel_library(<name> [DEPS <targets...>])
# A static library of every .cpp below the calling folder, except those in a
# subfolder that is a library of its own (has its own CMakeLists.txt).
function(corvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested LIST_DIRECTORIES false ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${nested})
    get_filename_component(sub ${list_file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${sub}/")
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(CORVEL_PRODUCT_PCH)
    target_precompile_headers(${name} REUSE_FROM corvel_product_pch)
  endif()
  if(CORVEL_SANITIZE OR CORVEL_TSAN)
    corvel_apply_unity_batches(${name} ${sources})
  endif()
endfunction()

# corvel_optimise_for_tests(<target>)
# The sanitizer builds compile without optimisation, which keeps them quick
# to build; a target whose tests spend their time computing (a codec's
# analysis, its trainer, a test's own measuring) is compiled at -O1 there
# instead: those tests run in about half the time for a few seconds more of
# compiling.
function(corvel_optimise_for_tests target)
  if(CORVEL_SANITIZE OR CORVEL_TSAN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O1>)
    # The tests' precompiled header is made unoptimised, and clang refuses it
    # in a compile at another level.
    set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# corvel_add_subfolders()
# Adds every direct subfolder of the calling folder that has a CMakeLists.txt.
macro(corvel_add_subfolders)
  file(GLOB _corvel_children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_corvel_child ${_corvel_children})
    if(IS_DIRECTORY ${_corvel_child} AND EXISTS ${_corvel_child}/CMakeLists.txt)
      add_subdirectory(${_corvel_child})
    endif()
  endforeach()
endmacro()

# Tests start their python3 peers by name, and scripts by "#!/usr/bin/env
# python3".  The first python3 on a developer's PATH may be a version
# manager's shim, which costs about a second of CPU at every start and need
# not have the packages setup installs; the tests' PATH starts with a folder
# that holds Debian's.
set(CORVEL_TEST_PATH_DIR ${CMAKE_BINARY_DIR}/test-path)
if(CORVEL_TESTS AND EXISTS /usr/bin/python3)
  file(MAKE_DIRECTORY ${CORVEL_TEST_PATH_DIR})
  file(CREATE_LINK /usr/bin/python3 ${CORVEL_TEST_PATH_DIR}/python3 SYMBOLIC)
endif()

# corvel_test_suite(<name> DEPS <targets...> [FIRST] [HEAVY <gtest filter>])
# One GoogleTest binary of every .cpp in the calling folder; each test case is
# its own ctest entry so ctest -j spreads them over the cores.  FIRST: the
# suite holds cases that take minutes of real time (speech carried live
# through daemons and relays); ctest starts its cases before the others, so
# a fresh run (no timings of an earlier one yet) does not end waiting on them.
# HEAVY: the cases of the filter cost a minute or more of CPU each (ten
# minutes of audio through the best-quality converters), or need two threads
# to meet on the cores tens of thousands of times; they start first,
# and their bound is ThreadSanitizer's, since a machine whose cores are shared
# four ways or more stretches that minute past the usual one.
function(corvel_test_suite name)
  cmake_parse_arguments(ARG "FIRST" "HEAVY" "DEPS" ${ARGN})
  set(cost 0)
  if(ARG_FIRST)
    set(cost 100)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvel_test_support
                        GTest::gtest GTest::gtest_main GTest::gmock)
  if(CORVEL_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM corvel_test_support)
  endif()
  corvel_apply_unity_batches(${name} ${sources})
  # Paths reach the tests through the environment, not the compile line, so
  # the compiler cache hits across clones in other folders.
  # Listing a sanitizer binary's tests can take many seconds on a loaded
  # machine; the default five would fail the whole run.
  set(filter "")
  if(ARG_HEAVY)
    set(filter TEST_FILTER "-${ARG_HEAVY}")
    set(heavyTimeout 1800)
    if(CORVEL_TEST_TIMEOUT GREATER heavyTimeout)
      set(heavyTimeout ${CORVEL_TEST_TIMEOUT})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${ARG_HEAVY}"
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES TIMEOUT ${heavyTimeout} COST 100
                                    ENVIRONMENT "CORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${CORVEL_TEST_PATH_DIR}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${filter}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT ${CORVEL_TEST_TIMEOUT} COST ${cost}
                                  ENVIRONMENT "CORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${CORVEL_TEST_PATH_DIR}")
endfunction()

# corvel_benchmark(<name> <source> DEPS <targets...>)
# Benchmarks are built by the `bench` target only, never by the test build.
function(corvel_benchmark name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  add_dependencies(bench ${name})
endfunction()

# corvel_fuzzer(<name> <source> CORPUS <dir> DEPS <targets...>)
# Every fuzz target also builds as a plain program that replays its corpus,
# and that replay runs with the tests, so a saved crash stays fixed.  The
# libFuzzer binary itself is built only with CORVEL_FUZZ under clang.
function(corvel_fuzzer name source)
  cmake_parse_arguments(ARG "" "CORPUS" "DEPS" ${ARGN})
  add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/bench/fuzz/ReplayMain.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  if(CORVEL_TESTS)
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
    # Undefined behaviour in a saved input fails the replay, run by hand too.
    set_tests_properties(${name}_corpus PROPERTIES ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
  if(CORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    add_dependencies(fuzz ${name})
  endif()
endfunction()
