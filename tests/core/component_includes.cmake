# Checks that each component under SOURCE_DIR includes headers only of its
# own and of the components it lists, and that every folder there is a
# component. DEPS_FILE holds one line per component: its name, then the
# components it lists. Run by ctest:
#   cmake -DSOURCE_DIR=src/core -DDEPS_FILE=component_deps.txt -P component_includes.cmake
file(STRINGS "${DEPS_FILE}" lines)
set(components "")
set(problems "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" listed "${line}")
  list(POP_FRONT listed component)
  list(APPEND components ${component})
  file(GLOB_RECURSE files "${SOURCE_DIR}/${component}/*.h" "${SOURCE_DIR}/${component}/*.cc")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^#include \"[a-z_]+/")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${include}")
      if(NOT used STREQUAL component AND NOT used IN_LIST listed)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        list(APPEND problems "${shown} includes ${used}/, which ${component} does not list")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/${folder}" AND NOT folder IN_LIST components)
    list(APPEND problems "${folder}/ is not a component")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "component includes:\n  ${text}")
endif()
list(LENGTH components count)
message(STATUS "component includes: ${count} components include only what they list")
