# Test binaries: how they are compiled and how CTest runs them.
#
# A test binary is registered as FERRUN_TEST_SHARDS CTest entries, each running one gtest
# shard of it (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX): under the sanitizers a process
# start costs more than most cases, so it is paid once per shard, not once per case.
# FERRUN_TEST_PER_CASE registers every case on its own instead, to pick and rerun single
# cases locally (ctest -R).
#
# FERRUN_TEST_UNITY compiles a test target's sources in unity batches of
# FERRUN_TEST_UNITY_BATCH files (0: all in one unit): at -O0 under the sanitizers a test
# file's time goes to instantiating and generating the code every test file needs again
# for the same types (GoogleTest, Asio's coroutine frames, std::expected, fmt), which a
# batch does once. The batches stay smaller than the libraries' units: a changed test file
# rebuilds its batch only, and one unit for the core's tests saved little (12 %) and took
# 4 GB. Each test file keeps its code in a namespace named for the file, so that files can
# share a unit (tools/check-tests holds every file to it). On by default, as FERRUN_UNITY,
# so that every build compiles the same units. (A precompiled header of the third-party
# headers was tried and dropped: with g++ 12 the time is not in parsing headers, and loading
# a 100-250 MB .gch cost as much as it saved.)
include(ProcessorCount)

set(FERRUN_TEST_SHARDS "" CACHE STRING
    "CTest entries per test binary, one gtest shard each (empty: the processors at configure time)")
option(FERRUN_TEST_PER_CASE "Register every test case with CTest on its own" OFF)
option(FERRUN_TEST_UNITY "Compile test sources in unity batches" ON)
set(FERRUN_TEST_UNITY_BATCH 32 CACHE STRING "Test sources per unity batch (0: one per target)")

# Each shard reports its cases here, so that the test command can say how many ran.
set(FERRUN_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)

# CTest starts the costliest shards first from its own timings of the last run
# (Testing/Temporary/CTestCostData.txt); a COST property would override them for good.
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

# Unity batches for a test target's sources.
function(ferrun_speed_up_tests target)
  if(NOT FERRUN_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${FERRUN_TEST_UNITY_BATCH})
    # g++ spares only the main file from its warning about types that use an anonymous
    # namespace inside other types (a header's such types differ per unit); in a batch
    # every test file is an included one, yet each is included exactly once.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# In the race check's build a binary holds only its marked files: a helper that none of
# them and none of the test folder's headers names is not built for it. `out` is ON when
# the binary's sources or the folder's headers name `pattern` (always ON in other builds).
function(ferrun_tests_name_used out target pattern)
  set(named ON)
  if(FERRUN_TSAN)
    get_target_property(sources ${target} SOURCES)
    file(GLOB_RECURSE headers ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    set(named OFF)
    foreach(file ${sources} ${headers})
      if(NOT IS_ABSOLUTE ${file})
        set(file ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      endif()
      file(STRINGS ${file} uses REGEX "${pattern}" LIMIT_COUNT 1)
      if(uses)
        set(named ON)
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${named} PARENT_SCOPE)
endfunction()

# A test binary that runs one of our programs learns its path from MACRO. Only the link
# waits for the program, not the compile: a target dependency would hold every object
# of the tests back until the program is linked, leaving processors idle at the end of
# a build.
function(ferrun_tests_run_program target program macro)
  ferrun_tests_name_used(named ${target} "${macro}")
  if(NOT named)
    return()
  endif()
  target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
endfunction()

# A test helper library linked only where a source or test header includes `header`.
function(ferrun_tests_link_helper target library header)
  ferrun_tests_name_used(named ${target} "#include \"${header}\"")
  if(named)
    target_link_libraries(${target} PRIVATE ${library})
  endif()
endfunction()

# The race check (tools/tsan) builds with FERRUN_TSAN and runs only the test files that
# start threads. Each such file says so once, in a line of its own beginning
# "// race check:" (and why). In that build a module's test binary holds only its marked
# files; a module with none has no binary to run: it is left out of the build and of CTest.
function(ferrun_race_files out)
  set(marked)
  foreach(file ${ARGN})
    # A mark added or taken away configures the build anew.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} mark REGEX "^// race check:" LIMIT_COUNT 1)
    if(mark)
      list(APPEND marked ${file})
    endif()
  endforeach()
  set(${out} ${marked} PARENT_SCOPE)
endfunction()

# One test binary per module, linked to the module, the core's test helpers and
# GoogleTest, registered as above.
function(ferrun_module_tests module)
  ferrun_test_binary(${module}_tests ${module} ${ARGN})
endfunction()

# A test binary `target` of the sources after `libraries` (a list), linked to those, the
# core's test helpers and GoogleTest, registered as above.
function(ferrun_test_binary target libraries)
  if(NOT FERRUN_TESTS)
    return()
  endif()
  set(sources ${ARGN})
  set(registered ON)
  if(FERRUN_TSAN)
    ferrun_race_files(marked ${ARGN})
    if(marked)
      set(sources ${marked})
    else()
      set(registered OFF)
    endif()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${libraries} ferrun_core_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE FERRUN_TEST_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  ferrun_speed_up_tests(${target})
  if(registered)
    ferrun_register_tests(${target})
  else()
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
