# Run by `cmake --install`: the prefix is known only now (--prefix may change it).
# Picks the interpreter's own folder for packages under the prefix (dist-packages on Debian),
# else lib/pythonX.Y/site-packages, copies the package there and writes quirn/_install.py.
execute_process(
  COMMAND "${QUIRN_PYTHON}" -c "
import os, sys
prefix = os.path.realpath(sys.argv[1])
for p in sys.path:
    real = os.path.realpath(p) if p else ''
    rel = os.path.relpath(real, prefix) if real.startswith(prefix + os.sep) else ''
    if rel.split(os.sep)[0] in ('lib', 'lib64') and os.path.basename(rel) in ('dist-packages', 'site-packages'):
        print(rel)
        break
else:
    print('lib/python%d.%d/site-packages' % sys.version_info[:2])
" "${CMAKE_INSTALL_PREFIX}"
  OUTPUT_VARIABLE quirn_pydir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quirn_rc)
if(NOT quirn_rc EQUAL 0 OR quirn_pydir STREQUAL "")
  message(FATAL_ERROR "python: ${QUIRN_PYTHON} could not name its package folder")
endif()
if(IS_ABSOLUTE "${QUIRN_LIBDIR}")
  set(quirn_libdir "${QUIRN_LIBDIR}")
else()
  set(quirn_libdir "${CMAKE_INSTALL_PREFIX}/${QUIRN_LIBDIR}")
endif()
set(quirn_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${quirn_pydir}/quirn")
file(INSTALL ${QUIRN_PY_SOURCES} DESTINATION "${quirn_dest}")
message(STATUS "Installing: ${quirn_dest}/_install.py")
file(WRITE "${quirn_dest}/_install.py"
     "\"\"\"Written by cmake --install: where the installed library is.\"\"\"\n\nLIBDIR = \"${quirn_libdir}\"\n")
