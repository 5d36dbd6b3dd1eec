cmake_minimum_required(VERSION 3.25)

# Installs the Python package of the build in BUILD_DIR (--component python)
# and imports trellumpy from where it landed, with a clean environment (no
# LD_LIBRARY_PATH) and the path set as a user would set it:
#   1. into a virtual environment of PYTHON made below WORK_DIR, with the
#      environment as the prefix, imported by the environment's interpreter;
#      nothing but the module, libtrellum and the list of installed files may
#      land there, and that list uninstalls them all;
#   2. into a prefix that is no virtual environment, imported with PYTHONPATH
#      naming its site directory;
#   3. with the default prefix, staged below WORK_DIR with DESTDIR: the site
#      directory must be one that PYTHON searches.
# The module must lie directly in the site directory and load libtrellum from
# beside itself.

file(REMOVE_RECURSE "${WORK_DIR}")

set(list_path "share/trellum/install_manifest.txt")

# Imports trellumpy with PYTHON_ARGS (and ENV_ARGS in the environment) and
# checks where the module and libtrellum came from.
function(check_import site)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PYTHON;ENV")
  set(script [=[
import trellumpy
print(trellumpy.__file__)
with open("/proc/self/maps") as maps:
    print(sorted({line.split()[-1] for line in maps if "libtrellum" in line}))
print(trellumpy.test_str_list_concat(["installed", "tree"]))
]=])
  execute_process(COMMAND env -i PATH=/usr/bin:/bin ${arg_ENV} ${arg_PYTHON} -c "${script}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "import from ${site} failed:\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "^${site}/trellumpy[^/\n]*\\.so\n")
    message(FATAL_ERROR "trellumpy was not imported from ${site}:\n${out}")
  endif()
  if(NOT out MATCHES "\\['${site}/${SONAME}'\\]")
    message(FATAL_ERROR "libtrellum was not loaded from ${site}:\n${out}")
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

function(files_below folder out_var)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${folder}/*")
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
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
files_below("${venv}" venv_before)
install_python("${venv}")
set(venv_site "${venv}/lib/python${version}/site-packages")
check_import("${venv_site}" PYTHON "${venv}/bin/python" -I)
files_below("${venv}" venv_after)
set(added ${venv_after})
list(REMOVE_ITEM added ${venv_before})
file(GLOB module "${venv_site}/trellumpy*.so")
set(expected ${module} "${venv_site}/${SONAME}" "${venv}/${list_path}")
list(SORT expected)
if(NOT added STREQUAL expected OR NOT module)
  message(FATAL_ERROR "the python component should add only the module, libtrellum and the list of installed files; it added:\n${added}")
endif()
execute_process(COMMAND sh -c "xargs -d '\\n' rm -f < \"$1\"" sh "${venv}/${list_path}" RESULT_VARIABLE rc)
files_below("${venv}" venv_uninstalled)
if(NOT rc EQUAL 0 OR NOT venv_uninstalled STREQUAL venv_before)
  message(FATAL_ERROR "uninstalling from the virtual environment (${rc}) left it holding:\n${venv_uninstalled}")
endif()

# 2. A prefix that is no virtual environment: its site directory on PYTHONPATH.
set(prefix "${WORK_DIR}/prefix")
install_python("${prefix}")
check_import("${prefix}/lib/python${version}/site-packages"
  PYTHON "${PYTHON}" -s ENV "PYTHONPATH=${prefix}/lib/python${version}/site-packages")

# 3. The default prefix, staged: the files land below DESTDIR where the
# interpreter would search without it.
set(ENV{DESTDIR} "${WORK_DIR}/stage")
install_python("/usr/local")
unset(ENV{DESTDIR})
file(GLOB_RECURSE modules LIST_DIRECTORIES false "${WORK_DIR}/stage/*/trellumpy*.so")
list(LENGTH modules count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one module below ${WORK_DIR}/stage, found: ${modules}")
endif()
get_filename_component(staged_site "${modules}" DIRECTORY)
string(REPLACE "${WORK_DIR}/stage" "" site "${staged_site}")
execute_process(COMMAND env -i PATH=/usr/bin:/bin "${PYTHON}" -I -c
  "import site, sys; sys.exit(0 if sys.argv[1] in site.getsitepackages() else 1)" "${site}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the default prefix installed into ${site}, which ${PYTHON} does not search")
endif()
if(NOT EXISTS "${staged_site}/${SONAME}")
  message(FATAL_ERROR "libtrellum is not beside the module in ${staged_site}")
endif()
# The list names the files where they will be, not where they were staged.
file(STRINGS "${WORK_DIR}/stage/usr/local/${list_path}" listed)
if(NOT "${site}/${SONAME}" IN_LIST listed OR NOT "/usr/local/${list_path}" IN_LIST listed)
  message(FATAL_ERROR "the staged list of installed files names:\n${listed}")
endif()
message(STATUS "default prefix: ${site}")
