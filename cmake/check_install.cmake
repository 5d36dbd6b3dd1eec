cmake_minimum_required(VERSION 3.25)

# Installs the build in BUILD_DIR into a fresh prefix below WORK_DIR, builds
# the program in CONSUMER_SOURCE against it with find_package(trellum) and runs
# it (with -DSERVER=<executable>, against that server), then uninstalls it with
# the list the install keeps in the prefix, after the same build went into
# another prefix and into the first one again. Fails at the first step that
# fails, with that step's output.
#
# Those installs also stage with DESTDIR, whose list must still name each file
# by its final absolute path: the other prefix below a DESTDIR that is a
# leading part of it, the install again with DESTDIR "/", a relative prefix
# (with and without DESTDIR), and a staged install of the default prefix with
# --strip, which must strip every ELF file it puts there (ELF_FILES of them:
# libtrellum, and the Python module and its copy of libtrellum when the build
# has them).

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

# The list of installed files in the prefix, staged below STAGE (DESTDIR; ""
# when installed in place), names exactly the files below it, each by its
# final absolute path.
function(check_list stage prefix)
  set(list_file "${stage}${prefix}/share/trellum/install_manifest.txt")
  if(NOT EXISTS "${list_file}")
    message(FATAL_ERROR "the install keeps no list of its files in ${list_file}")
  endif()
  file(STRINGS "${list_file}" listed)
  set(staged "")
  foreach(entry IN LISTS listed)
    list(APPEND staged "${stage}${entry}")
  endforeach()
  list(SORT staged)
  files_below("${stage}${prefix}" found)
  if(NOT staged STREQUAL found)
    list(JOIN listed "\n" listed)
    list(JOIN found "\n" found)
    message(FATAL_ERROR "${list_file} lists:\n${listed}\nbut ${stage}${prefix} holds:\n${found}")
  endif()
endfunction()

# Every ELF file below the folder is stripped: no symbol table, no debugging
# sections; there are `count` of them.
function(check_stripped folder count)
  files_below("${folder}" found)
  set(elf "")
  set(unstripped "")
  foreach(file IN LISTS found)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    list(APPEND elf "${file}")
    execute_process(COMMAND readelf -S -W "${file}" OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR sections MATCHES "\\.symtab|\\.debug_")
      list(APPEND unstripped "${file}")
    endif()
  endforeach()
  list(LENGTH elf found_count)
  if(unstripped OR NOT found_count EQUAL count)
    message(FATAL_ERROR "install --strip left unstripped: ${unstripped}\n(ELF files: ${elf}; expected ${count})")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
# The other prefix lies below its DESTDIR's text: staged at ${lead}${other}.
set(lead "${WORK_DIR}/lead")
set(other "${lead}/other")
run_step("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
check_list("" "${prefix}")
# Another install of the same build, as another user or test makes it, and the
# same install again: neither may change what uninstalling the prefix removes.
run_step("install into another prefix, staged" "${CMAKE_COMMAND}" -E env "DESTDIR=${lead}"
  "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${other}")
check_list("${lead}" "${other}")
# A relative entry, as earlier revisions wrote with DESTDIR "/", goes.
file(STRINGS "${prefix}/share/trellum/install_manifest.txt" listed LIMIT_COUNT 1)
string(REGEX REPLACE "^/+" "" relative "${listed}")
file(APPEND "${prefix}/share/trellum/install_manifest.txt" "${relative}\n")
run_step("install again, DESTDIR /" "${CMAKE_COMMAND}" -E env DESTDIR=/
  "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
check_list("" "${prefix}")

# A relative prefix (`--prefix inst`) is taken from the folder the install
# runs in, as CMake takes it for the files: the list lies beside them and names
# each, itself included, by its absolute path, staged with DESTDIR too.
set(relative_from "${WORK_DIR}/relative")
set(relative_stage "${WORK_DIR}/relative_stage")
file(MAKE_DIRECTORY "${relative_from}")
run_step("install, relative prefix" "${CMAKE_COMMAND}" -E chdir "${relative_from}"
  "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix inst)
check_list("" "${relative_from}/inst")
run_step("install, relative prefix, staged" "${CMAKE_COMMAND}" -E chdir "${relative_from}"
  "${CMAKE_COMMAND}" -E env "DESTDIR=${relative_stage}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix inst)
check_list("${relative_stage}" "${relative_from}/inst")
file(REMOVE_RECURSE "${relative_from}" "${relative_stage}")

# Staged as a package is built: the default prefix below a staging folder.
set(stage "${WORK_DIR}/stage")
run_step("install --strip, staged" "${CMAKE_COMMAND}" -E env "DESTDIR=${stage}"
  "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr/local --strip)
check_list("${stage}" /usr/local)
check_stripped("${stage}" ${ELF_FILES})
file(REMOVE_RECURSE "${stage}")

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
files_below("${lead}${other}" other_files)
run_step("uninstall" sh -c "xargs -d '\\n' rm -f < \"$1\"" sh "${prefix}/share/trellum/install_manifest.txt")
files_below("${prefix}" left)
if(left)
  message(FATAL_ERROR "uninstalling left these files in ${prefix}:\n${left}")
endif()
check_list("${lead}" "${other}")
files_below("${lead}${other}" other_after)
if(NOT other_after STREQUAL other_files)
  message(FATAL_ERROR "uninstalling ${prefix} changed ${lead}${other}:\n${other_after}")
endif()
