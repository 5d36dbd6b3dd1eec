cmake_minimum_required(VERSION 3.25)

# Installs the build in BUILD_DIR into a fresh prefix below WORK_DIR, builds
# the program in CONSUMER_SOURCE against it with find_package(trellum) and runs
# it (with -DSERVER=<executable>, against that server), then uninstalls it with
# the list the install keeps in the prefix, after the same build went into
# another prefix and into the first one again. Fails at the first step that
# fails, with that step's output.

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

function(files_below folder out_var)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${folder}/*")
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# The list of installed files names exactly the files below the prefix.
function(check_list prefix)
  set(list_file "${prefix}/share/trellum/install_manifest.txt")
  if(NOT EXISTS "${list_file}")
    message(FATAL_ERROR "the install keeps no list of its files in ${list_file}")
  endif()
  file(STRINGS "${list_file}" listed)
  list(SORT listed)
  files_below("${prefix}" found)
  if(NOT listed STREQUAL found)
    message(FATAL_ERROR "${list_file} lists:\n${listed}\nbut the prefix holds:\n${found}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(other "${WORK_DIR}/other")
run_step("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
check_list("${prefix}")
# Another install of the same build, as another user or test makes it, and the
# same install again: neither may change what uninstalling the prefix removes.
run_step("install into another prefix" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${other}")
run_step("install again" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
check_list("${prefix}")

# Nothing of the source or build tree may be needed: only the prefix is searched.
run_step("configure the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${WORK_DIR}/build"
  -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step("build the consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
# With SERVER (a stand-in server that calls reads) the consumer also streams
# reads through it.
run_step("run the consumer" "${WORK_DIR}/build/install_consumer" ${SERVER})
message(STATUS "${step_output}")

# Uninstall as the README says: every file goes, the other prefix stays whole.
files_below("${other}" other_files)
run_step("uninstall" sh -c "xargs -d '\\n' rm -f < \"$1\"" sh "${prefix}/share/trellum/install_manifest.txt")
files_below("${prefix}" left)
if(left)
  message(FATAL_ERROR "uninstalling left these files in ${prefix}:\n${left}")
endif()
check_list("${other}")
files_below("${other}" other_after)
if(NOT other_after STREQUAL other_files)
  message(FATAL_ERROR "uninstalling ${prefix} changed ${other}:\n${other_after}")
endif()
