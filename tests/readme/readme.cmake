# The README's examples, built and run as a newcomer would (the C++ one against
# the installed package), so that they cannot rot. The plain build only: the
# Python module exists only there.
if(TARGET trellumpy AND TRELLUM_SANITIZE STREQUAL "")
  add_test(NAME readme_examples
    COMMAND "${TRELLUM_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/check_readme_examples.py"
            --readme "${PROJECT_SOURCE_DIR}/README.md"
            --build-dir "${PROJECT_BINARY_DIR}"
            --server "$<TARGET_FILE:trellum_stand_in_server>"
            --generator "${CMAKE_GENERATOR}"
            --cxx-compiler "${CMAKE_CXX_COMPILER}"
            --python "${TRELLUM_PYTHON}"
            --module-dir "$<TARGET_FILE_DIR:trellumpy>")
  set_tests_properties(readme_examples PROPERTIES TIMEOUT 900)
endif()
