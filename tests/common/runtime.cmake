# Runtime services: the active object and tracing tests also run under
# ThreadSanitizer.
list(APPEND TRELLUM_TSAN_TESTS common_active_object_test)
