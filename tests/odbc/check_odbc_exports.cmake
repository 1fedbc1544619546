# The ODBC driver exports exactly its entry points: every SQL function that odbc/*.cpp defines
# (SQLRETURN SQL_API SQLxxx(...)), each one a function of the system's ODBC headers (so that a
# driver manager looks it up by that name), and nothing else - no C++ runtime, no library
# internals. A name missing from the .def file or the version script would leave the driver
# manager without that function; an extra one would clash with what the process loads beside.
# LIB: the built driver; OBJDUMP: the MinGW objdump for a DLL; SOURCES: the driver's folder;
# HEADERS: the folder of the system's sql.h, sqlext.h and sqlucode.h.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/library_exports.cmake)
quirn_library_exports(${LIB} "${OBJDUMP}" exported)

file(GLOB sources ${SOURCES}/*.cpp)
set(defined "")
foreach(f ${sources})
  file(READ ${f} content)
  string(REGEX MATCHALL "SQLRETURN[ \t\n]+SQL_API[ \t\n]+SQL[A-Za-z]+[ \t]*\\(" defs "${content}")
  foreach(d ${defs})
    string(REGEX MATCH "SQL[A-Za-z]+[ \t]*\\($" name "${d}")
    string(REGEX REPLACE "[ \t]*\\($" "" name "${name}")
    list(APPEND defined ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES defined)
list(SORT defined)

set(declared "")
foreach(h sql.h sqlext.h sqlucode.h)
  if(NOT EXISTS ${HEADERS}/${h})
    message(FATAL_ERROR "no ${h} in ${HEADERS}")
  endif()
  file(READ ${HEADERS}/${h} content)
  string(REGEX MATCHALL "SQL_API[ \t\n]+SQL[A-Za-z]+[ \t\n]*\\(" decls "${content}")
  foreach(d ${decls})
    string(REGEX MATCH "SQL[A-Za-z]+[ \t\n]*\\($" name "${d}")
    string(REGEX REPLACE "[ \t\n]*\\($" "" name "${name}")
    list(APPEND declared ${name})
  endforeach()
endforeach()

set(undeclared ${defined})
list(REMOVE_ITEM undeclared ${declared})
if(undeclared)
  message(FATAL_ERROR "the driver defines functions the ODBC headers do not declare: ${undeclared}")
endif()
set(extra ${exported})
list(REMOVE_ITEM extra ${defined})
set(missing ${defined})
list(REMOVE_ITEM missing ${exported})
if(extra OR missing)
  message(FATAL_ERROR "the driver's exports differ from its entry points.\n"
                      "  exported, not an entry point: ${extra}\n  not exported: ${missing}")
endif()
list(LENGTH defined n)
list(LENGTH exported n_exported)
if(NOT n EQUAL n_exported OR n EQUAL 0)
  message(FATAL_ERROR "${n_exported} exports for ${n} entry points")
endif()
message(STATUS "the driver exports its ${n} entry points and nothing else")
