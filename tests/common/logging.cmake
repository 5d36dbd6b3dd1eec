# Statements written from several threads at once and the concurrent first
# default set-up also run under ThreadSanitizer.
list(APPEND TRELLUM_TSAN_TESTS common_logging_statement_test common_logging_default_test)
