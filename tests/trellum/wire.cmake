# The hostile-server rows stop a running exchange from a caller thread: run
# them under ThreadSanitizer too.
if(trellum_engine_server_input_test IN_LIST TRELLUM_TEST_TARGETS)
  list(APPEND TRELLUM_TSAN_TESTS trellum_engine_server_input_test)
endif()
