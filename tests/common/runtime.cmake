# Runtime services: the active object and tracing tests also run under
# ThreadSanitizer.
foreach(runtime_test common_active_object_test common_trace_configuration_test common_trace_context_test
        common_trace_logging_test
        common_trace_domain_test common_trace_output_test common_trace_builder_test)
  if(runtime_test IN_LIST TRELLUM_TEST_TARGETS)
    list(APPEND TRELLUM_TSAN_TESTS ${runtime_test})
  endif()
endforeach()
