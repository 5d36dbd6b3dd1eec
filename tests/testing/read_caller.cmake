# samtools judges the SAM records the stand-in server writes.
find_program(TRELLUM_SAMTOOLS_EXECUTABLE samtools REQUIRED)
if(TARGET testing_read_caller_test)
  target_compile_definitions(testing_read_caller_test PRIVATE TRELLUM_SAMTOOLS="${TRELLUM_SAMTOOLS_EXECUTABLE}")
endif()
