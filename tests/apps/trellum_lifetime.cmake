# Handlers, destruction and concurrent ends of a connection race the engine's
# threads: run them under ThreadSanitizer too.
if(apps_trellum_lifetime_test IN_LIST TRELLUM_TEST_TARGETS)
  list(APPEND TRELLUM_TSAN_TESTS apps_trellum_lifetime_test)
endif()
