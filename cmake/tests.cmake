# Test binaries: how they are compiled and how CTest runs them.
#
# A test binary is registered as FERRUN_TEST_SHARDS CTest entries, each running one gtest
# shard of it (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX): under the sanitizers a process
# start costs more than most cases, so it is paid once per shard, not once per case.
# FERRUN_TEST_PER_CASE registers every case on its own instead, to pick and rerun single
# cases locally (ctest -R).
#
# FERRUN_TEST_PCH compiles test sources against one precompiled header of the third-party
# headers they share, FERRUN_TEST_UNITY in unity batches; both are off by default. With
# g++ 12 under the sanitizers at -O0 a test file's time goes to instantiating and
# generating its own code, not to parsing headers, and loading a 100-250 MB .gch cost as
# much as it saved. Many test files still share file-local names (fixtures, helpers,
# constants in anonymous namespaces), which one unit cannot hold; a source that cannot
# share a unit is listed in FERRUN_UNITY_EXCLUDE by its module's tests/CMakeLists.
include(ProcessorCount)

set(FERRUN_TEST_SHARDS "" CACHE STRING
    "CTest entries per test binary, one gtest shard each (empty: the processors at configure time)")
option(FERRUN_TEST_PER_CASE "Register every test case with CTest on its own" OFF)
option(FERRUN_TEST_PCH "Compile test sources against a precompiled header" OFF)
option(FERRUN_TEST_UNITY "Compile test sources in unity batches" OFF)
set(FERRUN_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity batch")

# Each shard reports its cases here, so that the test command can say how many ran.
set(FERRUN_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)

# The headers nearly every test parses; precompiled once per test binary when asked.
set(FERRUN_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <variant> <vector>
  <gtest/gtest.h> <gmock/gmock.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <fmt/format.h> <spdlog/spdlog.h> <nlohmann/json.hpp>)

function(ferrun_register_tests target)
  if(FERRUN_TEST_PER_CASE)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS ${target})
    return()
  endif()
  set(shards "${FERRUN_TEST_SHARDS}")
  if(NOT shards)
    ProcessorCount(shards)
  endif()
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(name ${target}/${index}-of-${shards})
    add_test(NAME ${name} COMMAND ${target})
    # A shard runs every case of the binary whose index is congruent to its own, so a
    # whole binary's slow cases spread over the shards.
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};GTEST_OUTPUT=xml:${FERRUN_TEST_RESULTS_DIR}/${target}-${index}.xml"
      LABELS ${target}
      TIMEOUT 900)
  endforeach()
endfunction()

# Precompiled header and unity batches for a test target's sources.
function(ferrun_speed_up_tests target)
  if(FERRUN_TEST_PCH)
    target_precompile_headers(${target} PRIVATE ${FERRUN_TEST_PCH_HEADERS})
  endif()
  if(FERRUN_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${FERRUN_TEST_UNITY_BATCH})
    if(FERRUN_UNITY_EXCLUDE)
      set_source_files_properties(${FERRUN_UNITY_EXCLUDE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# One test binary per module, linked to the module, the core's test helpers and
# GoogleTest, registered as above.
function(ferrun_module_tests module)
  if(NOT FERRUN_TESTS)
    return()
  endif()
  set(target ${module}_tests)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${module} ferrun_core_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE FERRUN_TEST_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  ferrun_speed_up_tests(${target})
  ferrun_register_tests(${target})
endfunction()
