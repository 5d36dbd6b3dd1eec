# The engine's own tests run the worker, the read processing protocol and the
# stand-in server against each other: run them under ThreadSanitizer too.
foreach(engine_test trellum_called_read_assembler_test trellum_read_processing_protocol_test trellum_client_test
        trellum_engine_end_to_end_test trellum_engine_fault_matrix_test trellum_engine_stops_test)
  if(engine_test IN_LIST TRELLUM_TEST_TARGETS)
    list(APPEND TRELLUM_TSAN_TESTS ${engine_test})
  endif()
endforeach()
