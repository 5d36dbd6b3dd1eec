# The source revision of this build: its first eight hexadecimal digits name the
# shared library (libtrellum-<8 digits>.so.<version>), its first nine end the
# software version text (<version>+<9 digits>). Outside a git checkout a fixed
# revision of zeros stands in.
#
# Sets TRELLUM_REVISION_SHORT (8 digits) and TRELLUM_REVISION_TEXT (9 digits),
# and writes ${PROJECT_BINARY_DIR}/generated/apps/build_revision.h.

set(TRELLUM_REVISION "000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --verify HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE head RESULT_VARIABLE head_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(TOLOWER "${head}" TRELLUM_REVISION)
    # Configure again when HEAD moves, so that the names never lag behind a
    # commit: HEAD itself, the branch it names and the packed references.
    set(watched HEAD)
    execute_process(COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(ref)
      list(APPEND watched "${ref}")
    endif()
    list(APPEND watched packed-refs)
    foreach(name ${watched})
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute --git-path "${name}"
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(path AND EXISTS "${path}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      endif()
    endforeach()
  endif()
endif()
string(SUBSTRING "${TRELLUM_REVISION}" 0 8 TRELLUM_REVISION_SHORT)
string(SUBSTRING "${TRELLUM_REVISION}" 0 9 TRELLUM_REVISION_TEXT)

# configure_file rewrites the header only when its text changes.
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_revision.h.in"
  "${PROJECT_BINARY_DIR}/generated/apps/build_revision.h" @ONLY)
