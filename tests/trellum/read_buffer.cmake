# The read buffer's waits, reconnections and stress run are concurrency tests:
# run them under ThreadSanitizer too.
list(APPEND TRELLUM_TSAN_TESTS trellum_read_buffer_concurrency_test)
