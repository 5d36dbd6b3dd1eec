# libtrellum installs and a program outside the tree builds against the
# installed package and runs. The ThreadSanitizer build does not build
# everything, so it has nothing to install.
if(NOT TRELLUM_SANITIZE STREQUAL "thread")
  set(consumer_flags "")
  if(TRELLUM_SANITIZE STREQUAL "address")
    set(consumer_flags "-fsanitize=address,undefined -fno-sanitize-recover=undefined")
  endif()
  set(consumer_server "")
  if(TARGET trellum_stand_in_server)
    set(consumer_server "-DSERVER=$<TARGET_FILE:trellum_stand_in_server>")
  endif()
  add_test(NAME libtrellum_install
    COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_check
            -DCONSUMER_SOURCE=${CMAKE_CURRENT_LIST_DIR}/install_consumer
            -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            "-DCXX_FLAGS=${consumer_flags}"
            ${consumer_server}
            "-DELF_FILES=$<IF:$<TARGET_EXISTS:trellumpy>,3,1>"
            -P "${PROJECT_SOURCE_DIR}/cmake/check_install.cmake")
  set_tests_properties(libtrellum_install PROPERTIES TIMEOUT 300)
endif()

# An install from a build that lacks the Python module, as scripts/demo's
# build does, or holds one left from an earlier revision, installs nothing and
# names the build command. Only a build with the module can be incomplete
# that way.
if(TARGET trellumpy)
  add_test(NAME libtrellum_install_incomplete_build
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/incomplete_install_check
            -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DPYTHON=${TRELLUM_PYTHON}
            "-DBUILT=$<TARGET_FILE:trellum>;$<TARGET_SONAME_FILE:trellum>;$<TARGET_LINKER_FILE:trellum>;$<TARGET_FILE:trellum_data_wrappers>"
            "-DMODULE_NAME=$<PATH:RELATIVE_PATH,$<TARGET_FILE:trellumpy>,${PROJECT_BINARY_DIR}>"
            -P "${PROJECT_SOURCE_DIR}/cmake/check_incomplete_install.cmake")
  set_tests_properties(libtrellum_install_incomplete_build PROPERTIES TIMEOUT 300)
endif()

# The version test compares the software version text with the library's name.
target_compile_definitions(apps_trellum_version_test PRIVATE
  "TRELLUM_LIBRARY_SONAME=\"$<TARGET_SONAME_FILE_NAME:trellum>\"")

# Queries from several threads at once also run under ThreadSanitizer.
list(APPEND TRELLUM_TSAN_TESTS apps_server_query_threads_test)
