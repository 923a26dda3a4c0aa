# Build helpers shared by every module folder.

set(QX_ROOT ${CMAKE_SOURCE_DIR})

# Common compile flags: -O2 -g everywhere, warnings on, x86-64-v2 (SSE4.2) baseline.
set(QX_COMMON_FLAGS -O2 -g -march=x86-64-v2 -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(QX_SANITIZE)
  list(APPEND QX_COMMON_FLAGS -fsanitize=address,undefined -fsanitize=float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(${QX_COMMON_FLAGS})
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

# qx_test(NAME SOURCES t.cpp ... DEPS lib ...): one GoogleTest program per module folder.
# Tests run with the project root as working folder; test data lives in tests/data/ and is
# found through QX_SOURCE_DIR.
function(qx_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${QX_ROOT}/src ${QX_ROOT}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE QX_SOURCE_DIR="${QX_ROOT}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${QX_ROOT}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QX_SOURCE_DIR=${QX_ROOT}")
endfunction()

# qx_bench(NAME SOURCES b.cpp ... DEPS lib ...): a Google Benchmark program (never run as a test).
function(qx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${QX_ROOT}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# qx_fuzz(NAME SOURCES f.cpp ... DEPS lib ...): a libFuzzer target (clang builds only).
function(qx_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${QX_ROOT}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
