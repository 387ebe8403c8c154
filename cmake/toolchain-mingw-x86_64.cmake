# Cross build for 64-bit Windows with Debian's mingw-w64 g++: the same sources as the 32-bit
# library, built so that its programs and tests can run under wine64 on this machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(RMSPI_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Lets ctest start the test programs through Wine when it is installed (through a script that
# tries again when Wine could not start a program at all). WINEPREFIX and WINEDEBUG come from
# the caller's environment.
find_program(RMSPI_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT RMSPI_WINE64)
  find_program(RMSPI_WINE64 NAMES wine64 wine)
endif()
if(RMSPI_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${RMSPI_WINE64})
endif()
