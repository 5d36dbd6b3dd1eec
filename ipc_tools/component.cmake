# Wire schema: flatc generates the accessors, builders and verifiers into the
# build tree at build time (included as "ipc_tools/tarpon_ipc_generated.h").
set(TRELLUM_IPC_SCHEMA "${PROJECT_SOURCE_DIR}/ipc_tools/tarpon_ipc.fbs")
set(TRELLUM_IPC_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated/ipc_tools")
set(TRELLUM_IPC_GENERATED "${TRELLUM_IPC_GENERATED_DIR}/tarpon_ipc_generated.h")
add_custom_command(
  OUTPUT "${TRELLUM_IPC_GENERATED}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${TRELLUM_IPC_GENERATED_DIR}"
  COMMAND "${FLATC_EXECUTABLE}" --cpp -o "${TRELLUM_IPC_GENERATED_DIR}" "${TRELLUM_IPC_SCHEMA}"
  DEPENDS "${TRELLUM_IPC_SCHEMA}"
  COMMENT "Generating the wire schema header"
  VERBATIM)
add_custom_target(trellum_ipc_schema DEPENDS "${TRELLUM_IPC_GENERATED}")
add_dependencies(${COMPONENT} trellum_ipc_schema)

# The client-option table is a library of its own: the Python module builds its
# own copy of it, so it must not drag in the rest of the messaging code.
set(TRELLUM_CLIENT_OPTIONS_SOURCE "${PROJECT_SOURCE_DIR}/ipc_tools/client_options.cpp")
if(EXISTS "${TRELLUM_CLIENT_OPTIONS_SOURCE}")
  get_target_property(ipc_sources ${COMPONENT} SOURCES)
  list(REMOVE_ITEM ipc_sources "${TRELLUM_CLIENT_OPTIONS_SOURCE}")
  set_property(TARGET ${COMPONENT} PROPERTY SOURCES ${ipc_sources})
  add_library(trellum_client_options STATIC "${TRELLUM_CLIENT_OPTIONS_SOURCE}")
  target_include_directories(trellum_client_options PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${COMPONENT} PUBLIC trellum_client_options)
endif()
