cmake_minimum_required(VERSION 3.25)

# Installs the build in BUILD_DIR into a fresh prefix below WORK_DIR, builds
# the program in CONSUMER_SOURCE against it with find_package(trellum) and runs
# it (with -DSERVER=<executable>, against that server). Fails at the first step that fails, with that step's output.

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run_step("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# Nothing of the source or build tree may be needed: only the prefix is searched.
run_step("configure the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${WORK_DIR}/build"
  -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step("build the consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
# With SERVER (a stand-in server that calls reads) the consumer also streams
# reads through it.
run_step("run the consumer" "${WORK_DIR}/build/install_consumer" ${SERVER})
message(STATUS "${step_output}")
