# The server and broker tests run threads against each other: run them under
# ThreadSanitizer too.
list(APPEND TRELLUM_TSAN_TESTS ipc_tools_stand_in_server_test)
list(APPEND TRELLUM_TSAN_TESTS ipc_tools_request_broker_test)
