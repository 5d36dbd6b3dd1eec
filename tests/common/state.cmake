# The state-provider registry is shared between threads: run its tests under
# ThreadSanitizer too.
list(APPEND TRELLUM_TSAN_TESTS common_state_context_test)
