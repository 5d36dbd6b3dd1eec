# The main job end to end, kept short: serve, stream, summarise, write the SAM
# file. The demo exits non-zero unless finish answered success and every read
# came back called or too short to call. The
# ThreadSanitizer build does not build the demo.
if(NOT TRELLUM_SANITIZE STREQUAL "thread")
  add_test(NAME trellum_demo
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/demo" --no-build --build-dir "${PROJECT_BINARY_DIR}" --reads 400
            --sam "${CMAKE_CURRENT_BINARY_DIR}/demo_test.sam")
  set_tests_properties(trellum_demo PROPERTIES TIMEOUT 300)
endif()
