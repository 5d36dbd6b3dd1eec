cmake_minimum_required(VERSION 3.25)

# An install from a build of SOURCE_DIR that made libtrellum and the
# data-wrapper archive but not the Python module, as scripts/demo's build
# leaves it, must fail before it copies anything, naming the command that
# builds the module: for every component, and for --component python alike.
# So must one whose module is left from an earlier revision (scripts/demo
# built a new revision's libtrellum, not the module), which would not load the
# libtrellum installed beside it. The build is a fresh configure below
# WORK_DIR that takes the files BUILT (paths in the complete build BUILD_DIR)
# from BUILD_DIR instead of building them; MODULE_NAME is the module's path
# in a build, from the build's root.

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

# Each install must fail, leave nothing in the prefix and name the command
# that builds the module; `said` is a part of what it says about the module.
function(check_refused state said)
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
      message(FATAL_ERROR "${what} from a build ${state} answered ${rc} and left:\n${left}\n${out}\n${err}")
    endif()
    string(REGEX REPLACE "[ \n]+" " " flat "${err}")
    string(FIND "${flat}" "Nothing was installed. Build it first: cmake --build ${build} --target trellumpy " at)
    string(FIND "${flat}" "${said}" named)
    if(at LESS 0 OR named LESS 0)
      message(FATAL_ERROR "${what} from a build ${state} did not say so and name the command that builds the module:\n${err}")
    endif()
    message(STATUS "${what}: ${err}")
  endforeach()
endfunction()

check_refused("without the module" "${MODULE_NAME}")

# A module left from an earlier revision: it needs that revision's
# libtrellum, whose name differs from the one installed beside it, and would
# not import. A small library under another revision's name and a module
# linked to it stand for them.
set(stale "${WORK_DIR}/stale")
set(stale_library "libtrellum-0badc0de.so.0.1.0")
file(WRITE "${stale}/old.c" "int trellum_old_revision;\n")
file(WRITE "${stale}/module.c" "extern int trellum_old_revision;\nint module_entry(void) { return trellum_old_revision; }\n")
execute_process(COMMAND "${CXX_COMPILER}" -x c -shared -fPIC -o "${stale}/${stale_library}"
  "-Wl,-soname,${stale_library}" "${stale}/old.c" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building ${stale_library} failed:\n${err}")
endif()
get_filename_component(module_folder "${build}/${MODULE_NAME}" DIRECTORY)
file(MAKE_DIRECTORY "${module_folder}")
execute_process(COMMAND "${CXX_COMPILER}" -shared -fPIC -o "${build}/${MODULE_NAME}" -x c "${stale}/module.c"
  -x none "${stale}/${stale_library}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the stale module failed:\n${err}")
endif()
check_refused("with a module built against another libtrellum" "${stale_library}")
