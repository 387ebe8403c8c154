# Cross build for 32-bit Windows (the library's home platform) with Debian's mingw-w64 g++.
# The -posix compilers provide std::thread and std::mutex through winpthread, which the build
# links statically (see windows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(RMSPI_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Lets ctest start the test programs through Wine's 32-bit loader (Debian's wine32:i386, run in
# a WINEARCH=win32 prefix; the kernel must run i386 programs), through the script that tries
# again when Wine could not start a program at all. WINEPREFIX, WINEARCH and WINEDEBUG come
# from the caller's environment.
find_program(RMSPI_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(RMSPI_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${RMSPI_WINE32})
endif()
