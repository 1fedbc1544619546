# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need). Test executables run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUIRN_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUIRN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUIRN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUIRN_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${QUIRN_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QUIRN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtimes are linked in, so the DLL and the executables import system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

find_program(QUIRN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUIRN_WINE64)
  find_program(QUIRN_WINE64 NAMES wine64 wine)
endif()
if(QUIRN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUIRN_WINE64})
endif()
