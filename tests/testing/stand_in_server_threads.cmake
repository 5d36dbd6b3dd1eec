# The stand-in server's threads against several clients at once: run it under
# ThreadSanitizer too.
list(APPEND TRELLUM_TSAN_TESTS testing_stand_in_server_threads_test)
# Sessions are forgotten and let go of by the polling thread while others serve.
list(APPEND TRELLUM_TSAN_TESTS testing_stand_in_server_quiet_test)
