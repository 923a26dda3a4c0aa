# Build helpers shared by every module folder.

set(QX_ROOT ${CMAKE_SOURCE_DIR})

# Common compile flags: -O2 everywhere, warnings on, x86-64-v2 (SSE4.2) baseline. Full debug
# information in the release build; the sanitizer builds keep line tables only (-g1: their reports'
# stacks still name files and lines), which spares about a fifth of their compile time.
if(QX_SANITIZE)
  set(qx_debug_info_default -g1)
else()
  set(qx_debug_info_default -g)
endif()
set(QX_DEBUG_INFO ${qx_debug_info_default} CACHE STRING "Debug information flag of every object")
set(QX_COMMON_FLAGS -O2 ${QX_DEBUG_INFO} -march=x86-64-v2 -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(QX_SANITIZE)
  list(APPEND QX_COMMON_FLAGS -fsanitize=address,undefined -fsanitize=float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# A libFuzzer build instruments every library for coverage, not just the fuzz programs: without it
# the fuzzer sees only the few edges of its entry function.
if(QX_FUZZ)
  list(APPEND QX_COMMON_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(${QX_COMMON_FLAGS})
# Link with lld where it is installed: the test programs are large static links with debug info, and
# lld takes a fraction of the time (and of one core) that GNU ld does. Its default build id is 8
# bytes; crash records and symbol maps name a build by the 20-byte SHA-1 id that GNU ld writes.
find_program(QX_LLD ld.lld)
if(QX_LLD)
  add_link_options(-fuse-ld=lld -Wl,--build-id=sha1)
endif()
add_compile_definitions($<$<BOOL:${QX_SANITIZE}>:QX_SANITIZE=1>)

# Walk DIR for CMakeLists.txt files (one per module folder) and add each folder once.
function(qx_add_module_dirs dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    # Skip folders nested below another module folder that has its own list (it adds them itself).
    set(skip FALSE)
    get_filename_component(parent ${d} DIRECTORY)
    while(NOT parent STREQUAL "${CMAKE_SOURCE_DIR}/${dir}" AND NOT parent STREQUAL "${CMAKE_SOURCE_DIR}")
      if(EXISTS ${parent}/CMakeLists.txt)
        set(skip TRUE)
      endif()
      get_filename_component(parent ${parent} DIRECTORY)
    endwhile()
    if(NOT skip)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# qx_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ... [SYSTEM_LIBS zstd ...])
# One static library per module folder. Engine code is built without exceptions and RTTI.
function(qx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SYSTEM_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${QX_ROOT}/src)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_SYSTEM_LIBS})
endfunction()

# qx_source_dir_at_run_time(TARGET): the target's sources find the source tree through
# tests/qx_source_dir.h (forced in: QX_SOURCE_DIR, qx_src), read at run time. No path of the clone is
# compiled in, so the compiler cache serves the objects to a clone in any other folder.
function(qx_source_dir_at_run_time target)
  target_include_directories(${target} PRIVATE ${QX_ROOT}/tests)
  get_target_property(in_pch ${target} QX_SOURCE_DIR_IN_PCH)
  if(NOT in_pch)
    target_compile_options(${target} PRIVATE "SHELL:-include qx_source_dir.h")
  endif()
endfunction()

# qx_run_time_path(TARGET NAME SOURCE|BINARY PATH): NAME in the target's sources is PATH (a file or
# folder of the source tree or of the build folder; generator expressions allowed), found at run time
# as qx_source_dir() or qx_binary_dir() plus PATH's place under it.
function(qx_run_time_path target name base path)
  if(base STREQUAL "BINARY")
    set(root ${CMAKE_BINARY_DIR})
    set(marker "@QX_BINARY_DIR@")
  else()
    set(root ${QX_ROOT})
    set(marker "@QX_SOURCE_DIR@")
  endif()
  qx_source_dir_at_run_time(${target})
  target_compile_definitions(${target} PRIVATE "${name}=qx_src(\"${marker}/$<PATH:RELATIVE_PATH,${path},${root}>\")")
endfunction()

# The test programs' own code (fixtures, reference models, the assertion macros, which expand to a
# great deal of code) is built with line tables at -O1, and unoptimised in the sanitizer build: at
# -O2 -g it took most of every build's compile time (in the sanitizer build four to five times what the
# code under test takes). The code under test is built as everywhere, in its libraries.
# Every one of them is compiled with -pthread, which some of their libraries' packages ask for anyway,
# so that they can share one precompiled header (below).
function(qx_test_code_options target)
  if(QX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 -g1 -pthread)
  else()
    target_compile_options(${target} PRIVATE -O1 -g1 -pthread)
  endif()
endfunction()

# At those levels reading GoogleTest's header and the standard headers is most of a test source's
# compile: every test program takes them, and tests/qx_source_dir.h, which its sources are given
# instead of a forced include (a forced include before the precompiled header would make the compiler
# refuse it), from one precompiled header built once with the test code's own options (the compiler
# refuses a header built with others too).
function(qx_test_pch_target)
  if(TARGET qx_test_pch)
    return()
  endif()
  add_library(qx_test_pch OBJECT ${QX_ROOT}/tests/qx_test_pch.cpp)
  target_link_libraries(qx_test_pch PRIVATE GTest::gtest)
  qx_test_code_options(qx_test_pch)
  target_precompile_headers(qx_test_pch PRIVATE
    <gtest/gtest.h> <math.h> <stdio.h> <stdlib.h> <string.h> <unistd.h>
    <algorithm> <atomic> <fstream> <functional> <map> <memory> <mutex> <random> <set> <sstream> <string>
    <thread> <vector> [["qx_source_dir.h"]])
  target_include_directories(qx_test_pch PRIVATE ${QX_ROOT}/tests)
endfunction()

# qx_test(NAME SOURCES t.cpp ... DEPS lib ... [TIMEOUT s] [RUN_SERIAL] [PROCESSORS n]): one GoogleTest
# program per module folder (RUN_SERIAL: its tests run alone, for real-time ones a busy neighbour would
# starve; PROCESSORS: each of its tests counts as n of ctest's parallel slots, for tests that start
# several whole programs with lanes of their own).
# Tests run with the project root as working folder; test data lives in tests/data/ and is
# found through QX_SOURCE_DIR (tests/qx_source_dir.h).
function(qx_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;PROCESSORS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${QX_ROOT}/src ${QX_ROOT}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  qx_test_code_options(${name})
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    qx_test_pch_target()
    target_precompile_headers(${name} REUSE_FROM qx_test_pch)
    set_target_properties(${name} PROPERTIES QX_SOURCE_DIR_IN_PCH ON)
  endif()
  # Test programs start once per test: a position-dependent program skips the loader's hundreds of
  # thousands of relative relocations (most of a sanitizer build's start-up).
  target_link_options(${name} PRIVATE -no-pie)
  qx_source_dir_at_run_time(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${QX_ROOT}
    DISCOVERY_MODE PRE_TEST
    # Listing a sanitizer build's tests on a loaded machine can take longer than the default 5 s.
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QX_SOURCE_DIR=${QX_ROOT}" RUN_SERIAL ${A_RUN_SERIAL}
               PROCESSORS ${A_PROCESSORS})
endfunction()

# qx_bench(NAME SOURCES b.cpp ... DEPS lib ...): a Google Benchmark program (never run as a test).
function(qx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${QX_ROOT}/src ${QX_ROOT}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# qx_fuzz(NAME SOURCES f.cpp ... DEPS lib ...): a libFuzzer target (clang builds, QX_FUZZ=ON) with
# its seed corpus in corpus/NAME/ beside the list. The sanitizer build (QX_SANITIZE=ON, any
# compiler) builds the same entry function as an ordinary program of the same name that replays
# the corpus as the test NAME.corpus (qx_fuzz_corpus_test), so that a folder's own settings for
# target NAME apply in both builds.
function(qx_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(QX_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${QX_ROOT}/src)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    if(QX_SANITIZE)
      qx_fuzz_corpus_test(${name} ${name}_corpus SOURCES ${A_SOURCES} DEPS ${A_DEPS})
    endif()
  elseif(QX_SANITIZE)
    qx_fuzz_corpus_test(${name} ${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
  endif()
endfunction()

# qx_fuzz_corpus_test(NAME PROGRAM SOURCES f.cpp ... DEPS lib ...): links the target's
# LLVMFuzzerTestOneInput with fuzz/fuzz_corpus_main.cpp into PROGRAM and adds the test NAME.corpus,
# which feeds every file of corpus/NAME/ to it in an exact-size heap buffer (and fails when the
# corpus is empty).
function(qx_fuzz_corpus_test name program)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  # One object of the corpus runner for every program (it was compiled once per program).
  if(NOT TARGET qx_fuzz_corpus_main)
    add_library(qx_fuzz_corpus_main OBJECT ${QX_ROOT}/fuzz/fuzz_corpus_main.cpp)
  endif()
  add_executable(${program} ${A_SOURCES} $<TARGET_OBJECTS:qx_fuzz_corpus_main>)
  target_include_directories(${program} PRIVATE ${QX_ROOT}/src)
  target_link_libraries(${program} PRIVATE ${A_DEPS})
  add_test(NAME ${name}.corpus COMMAND ${program} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}
           WORKING_DIRECTORY ${QX_ROOT})
  set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 300 ENVIRONMENT "QX_SOURCE_DIR=${QX_ROOT}")
endfunction()
