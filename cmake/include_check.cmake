# The include check: a test that reads every `#include "module/..."` line of src/, tests/ and
# bench/ and fails on one that the including file's target does not link (see
# check_includes.cmake). Here, once every target exists, the facts it reads are written down:
# each target's source files and what it links, PUBLIC and in all.
set(include_check_data ${CMAKE_BINARY_DIR}/include_check_targets.cmake)
set(include_check_text "")
set(include_check_targets)
set(include_check_dirs src tests)
if(TESMIRA_BENCH)
  list(APPEND include_check_dirs bench)
endif()
foreach(dir ${include_check_dirs})
  get_property(dir_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${dir_targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(files)
    foreach(s ${sources})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE)
      if(s MATCHES "^${PROJECT_SOURCE_DIR}/(src|tests|bench)/")
        list(APPEND files ${s})
      endif()
    endforeach()
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    set(public)
    foreach(l ${interface})
      if(NOT l MATCHES "^\\$<LINK_ONLY:")
        list(APPEND public ${l})
      endif()
    endforeach()
    list(APPEND include_check_targets ${t})
    string(APPEND include_check_text
      "set(${t}_FILES \"${files}\")\nset(${t}_LINKS \"${links}\")\nset(${t}_PUBLIC \"${public}\")\n"
      "set(${t}_TYPE ${type})\n")
  endforeach()
endforeach()
file(CONFIGURE OUTPUT ${include_check_data}
  CONTENT "set(TARGETS \"${include_check_targets}\")\n${include_check_text}" @ONLY)
add_test(NAME include_check
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DDATA=${include_check_data}
          -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake)
