# The latch and flag tests are concurrency tests: run them under ThreadSanitizer too.
list(APPEND TRELLUM_TSAN_TESTS common_latch_flag_test)
