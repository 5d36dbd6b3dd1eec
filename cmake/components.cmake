# trellum_component(<target> DIRS <folder>... DEPS <target>...)
#
# Builds one static PIC library from the .cpp files of the given folders. A
# folder without sources yet gives an interface library that only forwards its
# dependencies, so the dependency chain stays the same as folders fill in.
# A folder's component.cmake, when present, is included after the target
# exists and may add generated sources or libraries to it (${COMPONENT}).
# The source-tree include paths hold inside the build only, so that a target
# installed with libtrellum (the data wrappers) never points into the sources.
function(trellum_component target)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir ${ARG_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${dir_sources})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC
      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>" "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE
      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>" "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  set(COMPONENT ${target})
  foreach(dir ${ARG_DIRS})
    if(EXISTS "${PROJECT_SOURCE_DIR}/${dir}/component.cmake")
      include("${PROJECT_SOURCE_DIR}/${dir}/component.cmake")
    endif()
  endforeach()
endfunction()
