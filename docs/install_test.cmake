# Installs the build to a fresh prefix and uses it as an outsider would: the installed client
# runs without help, the documentation is there, and a C program builds and runs through
# pkg-config and through find_package(quirn).
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

# The client finds the library through its relative run path, with no LD_LIBRARY_PATH.
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/quirn --version)
if(NOT out MATCHES "^quirn [0-9]")
  message(FATAL_ERROR "the installed quirn says: ${out}")
endif()
if(SERVER)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/quirnd --help)
endif()

set(expected share/doc/quirn/LICENSE share/doc/quirn/README.md share/doc/quirn/README.quirn.md
             share/doc/quirn/README.quirnd.md share/doc/quirn/guide.md share/doc/quirn/records.md)
if(PANDOC)
  list(APPEND expected share/man/man1/quirn.1 share/man/man8/quirnd.8 share/man/man3/libquirn.3)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# A sanitizer build's library needs its runtime in the program too.
set(cflags)
if(SANITIZE)
  set(cflags -fsanitize=${SANITIZE})
endif()
string(REPLACE ";" " " cflags_text "${cflags}")

file(GLOB_RECURSE pc ${prefix}/*/quirn.pc)
list(GET pc 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

# pkg-config
find_program(PKG_CONFIG NAMES pkgconf pkg-config REQUIRED)
find_program(CC NAMES cc gcc clang REQUIRED)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG} --cflags --libs quirn)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} ${cflags} ${SOURCE}/consumer/consumer.c ${flags} -o ${WORK}/consumer-pc)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/consumer-pc)
message(STATUS "pkg-config: ${out}")

# CMake's package
run(${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${WORK}/consumer-cmake -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${cflags_text}")
run(${CMAKE_COMMAND} --build ${WORK}/consumer-cmake)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/consumer-cmake/consumer)
message(STATUS "CMake: ${out}")
file(REMOVE_RECURSE ${WORK})
