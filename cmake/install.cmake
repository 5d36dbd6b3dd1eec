# The install tree: libtrellum, the headers of its exported interface, the
# data-wrapper archive and a CMake package, so that a calling project writes
#
#   find_package(trellum REQUIRED)
#   target_link_libraries(app PRIVATE trellum::trellum)
#
# and includes "apps/trellum.h". The exported interface hands metadata maps and
# datasets across by reference and libtrellum does not export their code, so
# trellum::trellum brings the caller its own copy: the static, position-
# independent archive of the data wrappers (trellum::data_wrappers).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TRELLUM_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/trellum")
set(TRELLUM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/trellum")

# What the public header includes, directly or not, by path from the source root.
set(TRELLUM_PUBLIC_HEADERS
  apps/export.h
  apps/read.h
  apps/results.h
  apps/server_query.h
  apps/trellum.h
  apps/version_tag.h
  common/read_event_recorder.h
  data_library/data_wrappers/data_set.h
  data_library/data_wrappers/data_set_type.h
  data_library/data_wrappers/data_table.h
  data_library/data_wrappers/data_wrappers_version.h
  data_library/data_wrappers/map_wrapper.h
  data_library/data_wrappers/metadata.h
  interfaces/read_holder.h)

target_include_directories(trellum INTERFACE
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>"
  "$<INSTALL_INTERFACE:${TRELLUM_INSTALL_INCLUDEDIR}>")
target_link_libraries(trellum INTERFACE trellum_data_wrappers)
target_compile_features(trellum INTERFACE cxx_std_17)
set_target_properties(trellum_data_wrappers PROPERTIES EXPORT_NAME data_wrappers)
add_library(trellum::trellum ALIAS trellum)

# An install takes what the build made: libtrellum and the data-wrapper archive,
# and for the python component libtrellum and the module. A build that lacks
# any of them (scripts/demo builds only the demo and the stand-in server) is
# refused before anything is copied, with the build command that makes what is
# missing: an install that stopped halfway would leave files that no list
# names. So is a module left from an earlier revision (scripts/demo built the
# new revision's libtrellum, whose name carries the revision, but not the
# module): it needs that revision's libtrellum and would not load the one
# installed beside it. These are the first install rules, so they run before
# every copy.
install(CODE "
  set(trellum_build_dir \"${PROJECT_BINARY_DIR}\")
  set(trellum_has_python $<TARGET_EXISTS:trellumpy>)
  set(trellum_file_trellum \"$<TARGET_FILE:trellum>\")
  set(trellum_soname \"$<TARGET_SONAME_FILE_NAME:trellum>\")
  set(trellum_file_trellum_data_wrappers \"$<TARGET_FILE:trellum_data_wrappers>\")
  set(trellum_file_trellumpy \"$<$<TARGET_EXISTS:trellumpy>:$<TARGET_FILE:trellumpy>>\")
  set(trellum_readelf \"${CMAKE_READELF}\")
" ALL_COMPONENTS)
install(CODE [=[
  # A relative prefix is taken from the folder the install runs in, as CMake
  # takes it for the files it installs: the list of installed files then lies
  # where they are and names them by absolute paths, with DESTDIR too.
  get_filename_component(CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(trellum_needed "")
  if(NOT CMAKE_INSTALL_COMPONENT OR CMAKE_INSTALL_COMPONENT STREQUAL "Unspecified")
    list(APPEND trellum_needed trellum trellum_data_wrappers)
  endif()
  if(trellum_has_python AND (NOT CMAKE_INSTALL_COMPONENT OR CMAKE_INSTALL_COMPONENT STREQUAL "python"))
    list(APPEND trellum_needed trellum trellumpy)
  endif()
  list(REMOVE_DUPLICATES trellum_needed)
  set(trellum_missing_targets "")
  set(trellum_missing_files "")
  foreach(trellum_target IN LISTS trellum_needed)
    if(NOT EXISTS "${trellum_file_${trellum_target}}")
      list(APPEND trellum_missing_targets "${trellum_target}")
      string(APPEND trellum_missing_files "\n  ${trellum_file_${trellum_target}}")
    endif()
  endforeach()
  set(trellum_problems "")
  if(trellum_missing_targets)
    set(trellum_problems "The build in ${trellum_build_dir} lacks what this install takes:${trellum_missing_files}")
  endif()
  # The libtrellum the module needs, by the name its dynamic section gives.
  # (An install script runs without policies: no IN_LIST.)
  list(FIND trellum_needed trellumpy trellum_module_needed)
  list(FIND trellum_missing_targets trellumpy trellum_module_missing)
  if(trellum_module_needed GREATER -1 AND trellum_module_missing EQUAL -1 AND EXISTS "${trellum_readelf}")
    execute_process(COMMAND "${trellum_readelf}" -d -W "${trellum_file_trellumpy}"
      OUTPUT_VARIABLE trellum_dynamic RESULT_VARIABLE trellum_readelf_rc ERROR_QUIET)
    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[libtrellum[-0-9A-Za-z._]*\\]" trellum_needs "${trellum_dynamic}")
    list(TRANSFORM trellum_needs REPLACE ".*\\[(.*)\\]" "\\1")
    if(trellum_readelf_rc EQUAL 0 AND NOT trellum_needs STREQUAL trellum_soname)
      list(APPEND trellum_missing_targets trellumpy)
      list(JOIN trellum_needs " and " trellum_needs)
      if(NOT trellum_needs)
        set(trellum_needs "no libtrellum")
      endif()
      string(APPEND trellum_problems "\nThe Python module ${trellum_file_trellumpy} was built for "
        "${trellum_needs}, not for ${trellum_soname}, which this build installs beside it: "
        "it would not load.")
    endif()
  endif()
  if(trellum_missing_targets)
    list(JOIN trellum_missing_targets " " trellum_missing_targets)
    string(STRIP "${trellum_problems}" trellum_problems)
    message(FATAL_ERROR "${trellum_problems}\n"
      "Nothing was installed. Build it first:\n"
      "  cmake --build ${trellum_build_dir} --target ${trellum_missing_targets}\n"
      "(scripts/demo builds only the demo and the stand-in server.)")
  endif()
]=] ALL_COMPONENTS)

install(TARGETS trellum trellum_data_wrappers EXPORT trellumTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
foreach(header ${TRELLUM_PUBLIC_HEADERS})
  get_filename_component(folder "${header}" DIRECTORY)
  install(FILES "${header}" DESTINATION "${TRELLUM_INSTALL_INCLUDEDIR}/${folder}")
endforeach()
install(EXPORT trellumTargets NAMESPACE trellum:: DESTINATION "${TRELLUM_INSTALL_CMAKEDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/trellumConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/trellumConfig.cmake"
  INSTALL_DESTINATION "${TRELLUM_INSTALL_CMAKEDIR}")
# A caller asking for 0.1 accepts any 0.1.x.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/trellumConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/trellumConfig.cmake" "${PROJECT_BINARY_DIR}/trellumConfigVersion.cmake"
  DESTINATION "${TRELLUM_INSTALL_CMAKEDIR}")

# Every install also keeps the list of what it put into the prefix in the
# prefix itself, so that uninstalling one prefix removes exactly its files:
#   xargs -d '\n' rm -f < <prefix>/share/trellum/install_manifest.txt
# (CMake's own lists in the build folder, install_manifest.txt and, for one
# component, install_manifest_<component>.txt, name only the last such install
# of the build, wherever it went). The list merges earlier installs into the same
# prefix (another component, an earlier revision's library) and names itself.
# Every entry is the file's final absolute path, without DESTDIR: CMake
# records installed files so (it cuts DESTDIR off by its length), and the list
# takes them as they are. Deferred to the end of the top directory, so that it
# runs after the install rules of every subdirectory, for every component.
set(TRELLUM_INSTALL_LIST "${CMAKE_INSTALL_DATADIR}/trellum/install_manifest.txt")
function(trellum_install_list)
  install(CODE "set(trellum_list \"\${CMAKE_INSTALL_PREFIX}/${TRELLUM_INSTALL_LIST}\")" ALL_COMPONENTS)
  install(CODE [=[
    set(trellum_listed "")
    if(EXISTS "$ENV{DESTDIR}${trellum_list}")
      file(STRINGS "$ENV{DESTDIR}${trellum_list}" trellum_earlier)
      # A relative entry (earlier revisions cut DESTDIR off a second time, so
      # DESTDIR "/" left them) names no file wherever the list is read from.
      foreach(trellum_file IN LISTS trellum_earlier)
        if(IS_ABSOLUTE "${trellum_file}"
           AND (EXISTS "$ENV{DESTDIR}${trellum_file}" OR IS_SYMLINK "$ENV{DESTDIR}${trellum_file}"))
          list(APPEND trellum_listed "${trellum_file}")
        endif()
      endforeach()
    endif()
    list(APPEND trellum_listed ${CMAKE_INSTALL_MANIFEST_FILES} "${trellum_list}")
    list(REMOVE_DUPLICATES trellum_listed)
    list(JOIN trellum_listed "\n" trellum_content)
    message(STATUS "Listing: $ENV{DESTDIR}${trellum_list}")
    file(WRITE "$ENV{DESTDIR}${trellum_list}" "${trellum_content}\n")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${trellum_list}")
  ]=] ALL_COMPONENTS)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL trellum_install_list)
