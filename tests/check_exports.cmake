# Compares the dynamic symbols of the shared library with the functions the public headers
# declare: every declared TOV_ function is exported, and nothing else is.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/library_exports.cmake)
quirn_library_exports(${LIB} "${OBJDUMP}" exported)

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/declared_exports.cmake)
quirn_declared_exports(${HEADERS} declared)

set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
list(LENGTH declared n)
if(extra OR missing)
  message(FATAL_ERROR "exports differ from the header.\n  not declared: ${extra}\n  not exported: ${missing}")
endif()
list(LENGTH exported n_exported)
if(NOT n EQUAL n_exported)
  message(FATAL_ERROR "${n_exported} exports for ${n} declared functions")
endif()
message(STATUS "exports match the header (${n} functions)")
