# The client and reads tests run callers, handlers and the engine's worker
# against each other: run them under ThreadSanitizer too.
foreach(client_test apps_trellum_client_test apps_trellum_reads_test)
  if(client_test IN_LIST TRELLUM_TEST_TARGETS)
    list(APPEND TRELLUM_TSAN_TESTS ${client_test})
  endif()
endforeach()
