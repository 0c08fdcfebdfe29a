# vossik_component(<name> DEPS <targets...> [TEST_DEPS <targets...>]
#                  [TEST_PROGRAMS <names...>] [SHARED_TEST_PROGRAMS <names...>]
#                  [PRECOMPILE <headers...>])
#
# One static library per component directory: sources under src/ (any depth),
# public headers under include/, tests under tests/ built into one GoogleTest
# program registered with ctest. Sources are globbed so that adding a file
# needs no edit here. A test program (tests/<name>.cpp, for example a
# scripted stand-in for a program the tests drive) is built on its own and
# linked with the component; the tests find it at VOSSIK_TEST_PROGRAM_<NAME>.
# Every test program links the shared test support (test-support/: the
# fixtures the tests of several components use); SHARED_TEST_PROGRAMS names
# the stand-in programs of test-support/programs/ the tests run (see
# vossik_use_test_programs).
# PRECOMPILE names the heavy library headers most of the component's sources
# include; with the standard headers of VOSSIK_PRECOMPILED_HEADERS they are
# parsed once per target instead of once per source (most of a clean build).
set(VOSSIK_WARNINGS -Wall -Wextra)
# CI builds with warnings as errors, in both build types (.ci/run).
option(VOSSIK_WERROR "Fail the build on a compiler warning in the project's own code" OFF)
if(VOSSIK_WERROR)
  list(APPEND VOSSIK_WARNINGS -Werror)
endif()

option(VOSSIK_PRECOMPILED_HEADERS "Precompile the headers most sources include" ON)
# Test sources compiled a few to a translation unit: a clean build parses the
# test framework's headers once per batch instead of once per file.
option(VOSSIK_UNITY_TESTS "Compile test sources in batches" OFF)
set(VOSSIK_COMMON_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
    <unordered_map> <utility> <variant> <vector>)

function(vossik_precompile target)
  if(VOSSIK_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${VOSSIK_COMMON_HEADERS} ${ARGN})
  endif()
endfunction()

function(vossik_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_PROGRAMS;SHARED_TEST_PROGRAMS;PRECOMPILE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  set(target vossik_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${VOSSIK_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    vossik_precompile(${target} ${ARG_PRECOMPILE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(program_definitions)
  foreach(program IN LISTS ARG_TEST_PROGRAMS)
    set(program_source ${CMAKE_CURRENT_SOURCE_DIR}/tests/${program}.cpp)
    list(REMOVE_ITEM test_sources ${program_source})
    add_executable(${target}_${program} ${program_source})
    target_compile_options(${target}_${program} PRIVATE ${VOSSIK_WARNINGS})
    target_link_libraries(${target}_${program} PRIVATE ${target})
    string(TOUPPER ${program} program_upper)
    list(APPEND program_definitions
         VOSSIK_TEST_PROGRAM_${program_upper}="$<TARGET_FILE:${target}_${program}>")
  endforeach()
  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # Tests build rows from the fields a case needs and leave the rest to
    # their defaults, which gcc's -Wextra reports as missing initialisers.
    target_compile_options(${target}_tests PRIVATE ${VOSSIK_WARNINGS}
                           $<$<CXX_COMPILER_ID:GNU>:-Wno-missing-field-initializers>)
    target_link_libraries(${target}_tests PRIVATE ${target} vossik_test_support ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
        VOSSIK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        VOSSIK_BINARY_DIR="${CMAKE_BINARY_DIR}" ${program_definitions})
    foreach(program IN LISTS ARG_TEST_PROGRAMS)
      add_dependencies(${target}_tests ${target}_${program})
    endforeach()
    vossik_use_test_programs(${target}_tests ${ARG_SHARED_TEST_PROGRAMS})
    vossik_precompile(${target}_tests ${ARG_PRECOMPILE} <gtest/gtest.h>)
    if(VOSSIK_UNITY_TESTS)
      # A source's diagnostic pragmas end with it, as they would if it were
      # compiled alone (vossik/platform/gcc12_string_warnings.hpp).
      set_target_properties(${target}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                            UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic push"
                            UNITY_BUILD_CODE_AFTER_INCLUDE "#pragma GCC diagnostic pop")
      # A batch includes fixtures from the anonymous namespaces of several
      # sources; gcc warns once tests derive from them in one unit (harmless).
      target_compile_options(${target}_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vossik_use_test_programs(<target> <program...>): the stand-in programs of
# test-support/programs/ (fake_daemon, fake_plugin_host, http_test_server)
# built before <target>, whose sources find each at VOSSIK_<PROGRAM>.
function(vossik_use_test_programs target)
  foreach(program IN LISTS ARGN)
    string(TOUPPER ${program} program_upper)
    target_compile_definitions(${target} PRIVATE
        VOSSIK_${program_upper}="$<TARGET_FILE:vossik_test_support_${program}>")
    add_dependencies(${target} vossik_test_support_${program})
  endforeach()
endfunction()

# The programs of a release share one output directory, as they do once
# installed: each finds the others beside itself.
set(VOSSIK_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
function(vossik_release_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VOSSIK_PROGRAM_DIR})
endfunction()

# Programs export the grammar entry points in their dynamic symbol table.
function(vossik_program target)
  target_compile_options(${target} PRIVATE ${VOSSIK_WARNINGS})
  foreach(sym IN LISTS VOSSIK_GRAMMAR_SYMBOLS)
    target_link_options(${target} PRIVATE "LINKER:--undefined=${sym}"
                                          "LINKER:--export-dynamic-symbol=${sym}")
  endforeach()
  target_link_libraries(${target} PRIVATE vossik_grammars)
endfunction()
