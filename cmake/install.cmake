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
