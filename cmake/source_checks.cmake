# The rules of the sources that no compiler holds, checked by the build before it compiles
# anything and again after a source, a header or a rule changes, so that breaking one fails
# the build as well as the test command's checks:
# - tools/check-layers: every file includes only what its layer may use (the modules' order,
#   and the core's layers from ferrun_core/layers.txt);
# - tools/check-file-locals: no two sources of one library (one unity unit) define the same
#   file-local name.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

file(GLOB_RECURSE ferrun_checked_files CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/ferrun_*/*.hpp ${PROJECT_SOURCE_DIR}/ferrun_*/*.cpp
     ${PROJECT_SOURCE_DIR}/ferrun_*/*.h ${PROJECT_SOURCE_DIR}/tests/*.hpp
     ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.hpp
     ${PROJECT_SOURCE_DIR}/bench/*.cpp)
set(ferrun_sources_checked ${CMAKE_BINARY_DIR}/sources.checked)
add_custom_command(
  OUTPUT ${ferrun_sources_checked}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check-layers ${PROJECT_SOURCE_DIR}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check-file-locals ${PROJECT_SOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${ferrun_sources_checked}
  DEPENDS ${ferrun_checked_files} ${PROJECT_SOURCE_DIR}/tools/check-layers
          ${PROJECT_SOURCE_DIR}/tools/check-file-locals ${PROJECT_SOURCE_DIR}/tools/check-tests
          ${PROJECT_SOURCE_DIR}/ferrun_core/layers.txt
  COMMENT "Checking the layer order and the file-local names"
  VERBATIM)
add_custom_target(ferrun_check_sources DEPENDS ${ferrun_sources_checked})

# Every library and program of `dir` and its sub-folders waits for the check.
function(ferrun_after_source_checks dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      add_dependencies(${target} ferrun_check_sources)
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder ${folders})
    ferrun_after_source_checks(${folder})
  endforeach()
endfunction()
