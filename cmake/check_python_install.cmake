cmake_minimum_required(VERSION 3.25)

# Installs the Python package of the build in BUILD_DIR and imports trellumpy
# from where it landed, with a clean environment (no PYTHONPATH, no
# LD_LIBRARY_PATH) and nothing added to the path by hand:
#   1. into a virtual environment of PYTHON made below WORK_DIR, with the
#      environment as the prefix, imported by the environment's interpreter;
#   2. with the default prefix, staged below WORK_DIR with DESTDIR: the site
#      directory must be one that PYTHON searches.
# libtrellum must be loaded from the package's library folder.

file(REMOVE_RECURSE "${WORK_DIR}")

function(check_import python site)
  set(script [=[
import trellumpy
print(trellumpy.__file__)
with open("/proc/self/maps") as maps:
    print(sorted({line.split()[-1] for line in maps if "libtrellum" in line}))
print(trellumpy.test_str_list_concat(["installed", "tree"]))
]=])
  execute_process(COMMAND env -i PATH=/usr/bin:/bin "${python}" -I -c "${script}"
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
endfunction()

function(install_python prefix)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component python
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed:\n${out}\n${err}")
  endif()
endfunction()

# 1. A virtual environment; it sees the system's packages for NumPy.
set(venv "${WORK_DIR}/venv")
execute_process(COMMAND "${PYTHON}" -m venv --without-pip --system-site-packages "${venv}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not make a virtual environment:\n${err}")
endif()
execute_process(COMMAND "${venv}/bin/python" -c "import sys; print('%d.%d' % sys.version_info[:2], end='')"
  OUTPUT_VARIABLE version)
install_python("${venv}")
check_import("${venv}/bin/python" "${venv}/lib/python${version}/site-packages")

# 2. The default prefix, staged: the files land below DESTDIR where the
# interpreter would search without it.
set(ENV{DESTDIR} "${WORK_DIR}/stage")
install_python("/usr/local")
unset(ENV{DESTDIR})
file(GLOB_RECURSE pth_files LIST_DIRECTORIES false "${WORK_DIR}/stage/*/pytrellum.pth")
list(LENGTH pth_files count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one pytrellum.pth below ${WORK_DIR}/stage, found: ${pth_files}")
endif()
get_filename_component(staged_site "${pth_files}" DIRECTORY)
string(REPLACE "${WORK_DIR}/stage" "" site "${staged_site}")
execute_process(COMMAND env -i PATH=/usr/bin:/bin "${PYTHON}" -I -c
  "import site, sys; sys.exit(0 if sys.argv[1] in site.getsitepackages() else 1)" "${site}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the default prefix installed into ${site}, which ${PYTHON} does not search")
endif()
if(NOT EXISTS "${staged_site}/pytrellum" OR NOT EXISTS "${staged_site}/zav_pytrellum.libs/${SONAME}")
  message(FATAL_ERROR "the package is not complete in ${staged_site}")
endif()
message(STATUS "default prefix: ${site}")
