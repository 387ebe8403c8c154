# Cross build for 32-bit Windows (the library's home platform) with Debian's mingw-w64 g++.
# The -posix compilers provide std::thread and std::mutex through winpthread, which the build
# links statically (see windows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(RMSPI_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
