# A program built against libtrellum's interface alone (the shared library,
# as a user's program links it) that returns from main while its leaked client
# streams; apps_trellum_exit_test runs it many times.
if(apps_trellum_exit_test IN_LIST TRELLUM_TEST_TARGETS)
  add_executable(trellum_exit_streamer "${CMAKE_CURRENT_LIST_DIR}/exit_streamer/main.cpp")
  target_link_libraries(trellum_exit_streamer PRIVATE trellum Threads::Threads)
  # Without the declarations of the library's internals, as a program built
  # against the installed headers sees them.
  # (-U follows the -D of the definitions on the command line.)
  target_compile_options(trellum_exit_streamer PRIVATE -UTRELLUM_LIBRARY_INTERNALS)
  add_dependencies(apps_trellum_exit_test trellum_exit_streamer)
  target_compile_definitions(apps_trellum_exit_test PRIVATE
    "TRELLUM_EXIT_STREAMER=\"$<TARGET_FILE:trellum_exit_streamer>\"")
endif()
