cmake_minimum_required(VERSION 3.25)

# An install from a build of SOURCE_DIR that made libtrellum and the
# data-wrapper archive but not the Python module, as scripts/demo's build
# leaves it, must fail before it copies anything, naming the command that
# builds the module: for every component, and for --component python alike.
# The build is a fresh configure below WORK_DIR that takes the files BUILT
# (paths in the complete build BUILD_DIR) from BUILD_DIR instead of building
# them.

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DTRELLUM_PYTHON=${PYTHON}" -DTRELLUM_BUILD_TESTS=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring ${build} failed:\n${out}\n${err}")
endif()
foreach(file IN LISTS BUILT)
  file(RELATIVE_PATH name "${BUILD_DIR}" "${file}")
  get_filename_component(folder "${build}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  if(IS_SYMLINK "${file}")
    file(READ_SYMLINK "${file}" target)
    file(CREATE_LINK "${target}" "${build}/${name}" SYMBOLIC)
  else()
    file(CREATE_LINK "${file}" "${build}/${name}" COPY_ON_ERROR)
  endif()
endforeach()

set(prefix "${WORK_DIR}/prefix")
foreach(component "" python)
  set(what "install")
  set(args "")
  if(component)
    set(what "install --component ${component}")
    set(args --component ${component})
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}" ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB_RECURSE left LIST_DIRECTORIES false "${prefix}/*")
  if(rc EQUAL 0 OR left)
    message(FATAL_ERROR "${what} from a build without the module answered ${rc} and left:\n${left}\n${out}\n${err}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " said "${err}")
  string(FIND "${said}" "Nothing was installed. Build it first: cmake --build ${build} --target trellumpy " at)
  if(at LESS 0)
    message(FATAL_ERROR "${what} from a build without the module did not name the command that builds it:\n${err}")
  endif()
  message(STATUS "${what}: ${err}")
endforeach()
