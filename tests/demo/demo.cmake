# The main job's client and script, and the stand-in server's command line,
# run as a user runs them.
target_compile_definitions(demo_trellum_demo_test PRIVATE
  "TRELLUM_DEMO_EXECUTABLE=\"$<TARGET_FILE:trellum_demo>\""
  "TRELLUM_BUILD_DIR=\"${PROJECT_BINARY_DIR}\"")
add_dependencies(demo_trellum_demo_test trellum_demo trellum_stand_in_server)
# It also configures the project and starts builds of it (the signals to
# scripts/demo while it configures and builds): under ASan on a loaded
# machine a run takes ten minutes.
set_target_properties(demo_trellum_demo_test PROPERTIES TRELLUM_TEST_TIMEOUT 1800)
target_compile_definitions(demo_stand_in_server_command_test PRIVATE
  "TRELLUM_STAND_IN_SERVER_EXECUTABLE=\"$<TARGET_FILE:trellum_stand_in_server>\"")
add_dependencies(demo_stand_in_server_command_test trellum_stand_in_server)
