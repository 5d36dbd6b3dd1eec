# The SAM rendering is judged by the standard tools: samtools reads the lines,
# pysam (Debian's, so the system interpreter) decodes the modified-base tags.
find_program(TRELLUM_SAMTOOLS_EXECUTABLE samtools REQUIRED)
set(TRELLUM_TEST_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter that sees Debian's pysam")
if(TARGET interfaces_read_alignment_oracle_test)
  target_compile_definitions(interfaces_read_alignment_oracle_test PRIVATE
    TRELLUM_SAMTOOLS="${TRELLUM_SAMTOOLS_EXECUTABLE}"
    TRELLUM_PYTHON="${TRELLUM_TEST_PYTHON}")
endif()
