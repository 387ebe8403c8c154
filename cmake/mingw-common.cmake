# Compilers and search rules shared by the two mingw-w64 toolchain files; expects
# RMSPI_MINGW_TRIPLE. The -posix variants: the default (win32 thread model) variants lack
# std::thread, std::mutex and std::condition_variable, which the virtual scanner uses.
set(CMAKE_C_COMPILER ${RMSPI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RMSPI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RMSPI_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${RMSPI_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${RMSPI_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

set(CMAKE_FIND_ROOT_PATH /usr/${RMSPI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
