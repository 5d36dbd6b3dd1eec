# The connection state's notifier, the request-broker adapter and the one-shot
# server queries run threads against each other (or against the stand-in
# server): run them under ThreadSanitizer too.
foreach(connection_test trellum_client_connection_state_test trellum_request_broker_adapter_test
        trellum_server_proxy_test)
  if(connection_test IN_LIST TRELLUM_TEST_TARGETS)
    list(APPEND TRELLUM_TSAN_TESTS ${connection_test})
  endif()
endforeach()
