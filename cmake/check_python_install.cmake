cmake_minimum_required(VERSION 3.25)

# Installs the Python package of the build in BUILD_DIR into a fresh prefix
# below WORK_DIR and imports trellumpy from there with a clean environment (no
# PYTHONPATH, no LD_LIBRARY_PATH): the site directory is added the way the
# interpreter adds its own, which reads pytrellum.pth. libtrellum must then be
# loaded from the package's library folder.

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component python
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}\n${err}")
endif()

set(site "${prefix}/${SITE_DIR}")
set(script [=[
import site, sys
site.addsitedir(sys.argv[1])
import trellumpy
print(trellumpy.__file__)
with open("/proc/self/maps") as maps:
    print(sorted({line.split()[-1] for line in maps if "libtrellum" in line}))
print(trellumpy.test_str_list_concat(["installed", "tree"]))
]=])
execute_process(COMMAND env -i PATH=/usr/bin:/bin "${PYTHON}" -I -c "${script}" "${site}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "import from the installed tree failed:\n${out}\n${err}")
endif()
if(NOT out MATCHES "${site}/pytrellum/trellumpy[^\n]*\\.so\n")
  message(FATAL_ERROR "trellumpy was not imported from ${site}/pytrellum:\n${out}")
endif()
if(NOT out MATCHES "\\['${site}/zav_pytrellum.libs/${SONAME}'\\]")
  message(FATAL_ERROR "libtrellum was not loaded from ${site}/zav_pytrellum.libs:\n${out}")
endif()
message(STATUS "${out}")
