cmake_minimum_required(VERSION 3.25)

# The Python module MODULE needs libtrellum by its soname SONAME, finds it
# through an RPATH (not a RUNPATH) of its own folder and then the package's
# library folder, does not link libpython, and exports one symbol of its own:
# PyInit_trellumpy.

execute_process(COMMAND readelf -d "${MODULE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${MODULE} failed")
endif()
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${SONAME}\\]")
  message(FATAL_ERROR "no NEEDED entry for ${SONAME}:\n${dynamic}")
endif()
if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libpython")
  message(FATAL_ERROR "the module links libpython:\n${dynamic}")
endif()
if(dynamic MATCHES "\\(RUNPATH\\)")
  message(FATAL_ERROR "the module has a RUNPATH:\n${dynamic}")
endif()
string(REGEX MATCH "\\(RPATH\\)[^\n]*\\[([^]\n]*)\\]" rpath_line "${dynamic}")
set(rpath "${CMAKE_MATCH_1}")
if(NOT rpath STREQUAL "$ORIGIN:$ORIGIN/../zav_pytrellum.libs")
  message(FATAL_ERROR "RPATH is '${rpath}':\n${dynamic}")
endif()

# Defined dynamic symbols; the version node of the script is not a symbol of code.
execute_process(COMMAND nm -D --defined-only "${MODULE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${MODULE} failed")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(own "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND own "${name}")
endforeach()
if(NOT own STREQUAL "PyInit_trellumpy")
  message(FATAL_ERROR "symbols of its own: '${own}', expected only PyInit_trellumpy")
endif()
message(STATUS "NEEDED ${SONAME}, RPATH ${rpath}, exports ${own}")
