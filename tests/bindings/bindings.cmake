# The Python module's suites (pytest, against the plain build only: the
# sanitizer builds have no module), its ELF properties and its install tree.
if(TARGET trellumpy)
  # The stand-in server with read calling, with switches for what it calls.
  add_executable(trellumpy_test_server "${CMAKE_CURRENT_LIST_DIR}/python_test_server.cpp")
  target_link_libraries(trellumpy_test_server PRIVATE trellum_testing)

  set(TRELLUM_PYTEST_ENV
    "PYTHONPATH=$<TARGET_FILE_DIR:trellumpy>:$<TARGET_FILE_DIR:trellumpy_probe>"
    "PYTHONDONTWRITEBYTECODE=1"
    "TRELLUM_STAND_IN_SERVER=$<TARGET_FILE:trellum_stand_in_server>"
    "TRELLUMPY_TEST_SERVER=$<TARGET_FILE:trellumpy_test_server>")

  file(GLOB TRELLUM_PYTEST_FILES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/test_*.py")
  foreach(file ${TRELLUM_PYTEST_FILES})
    get_filename_component(name "${file}" NAME_WE)
    add_test(NAME bindings_${name}
      COMMAND "${TRELLUM_PYTHON}" -m pytest -q -p no:cacheprovider "${file}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}")
    set_tests_properties(bindings_${name} PROPERTIES ENVIRONMENT "${TRELLUM_PYTEST_ENV}" TIMEOUT 600)
  endforeach()

  add_test(NAME trellumpy_elf
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:trellumpy>
            -DSONAME=$<TARGET_SONAME_FILE_NAME:trellum>
            -P "${PROJECT_SOURCE_DIR}/cmake/check_python_module.cmake")
  add_test(NAME trellumpy_install
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/python_install_check
            -DPYTHON=${TRELLUM_PYTHON}
            -DSONAME=$<TARGET_SONAME_FILE_NAME:trellum>
            -P "${PROJECT_SOURCE_DIR}/cmake/check_python_install.cmake")
endif()
