# Parts of a split read are completed from several threads.
list(APPEND TRELLUM_TSAN_TESTS interfaces_read_coordinator_test)
