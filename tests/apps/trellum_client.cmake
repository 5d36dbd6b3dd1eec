# The reads tests run callers and the engine's worker against each other: run
# them under ThreadSanitizer too. The client tests are left out for now: under
# ThreadSanitizer one of them sees 20 of 21 handler calls and the fixture
# reports a race, which is still to be found.
foreach(client_test apps_trellum_reads_test)
  if(client_test IN_LIST TRELLUM_TEST_TARGETS)
    list(APPEND TRELLUM_TSAN_TESTS ${client_test})
  endif()
endforeach()
