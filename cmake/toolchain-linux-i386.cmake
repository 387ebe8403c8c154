# 32-bit Linux build (gcc -m32, Debian's multiarch i386 libraries): the library's core code at
# the pointer and `long` widths of the 32-bit DLL, with the DLL's code generation (SSE2 for
# every floating-point operation, so that single precision rounds as in every other build).
# Needs g++-multilib and the i386 development packages (libgtest-dev:i386, libpng-dev:i386).
# A cross build as far as CMake is concerned: its programs run only where the kernel runs i386
# programs, so nothing of the build runs them (the firmware image comes from a generator built
# for the build machine; the tests are listed when ctest runs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries, their headers' configuration and CMake packages from the i386 multiarch folders
# only: the build machine's own (x86_64) ones would not link.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /usr/lib/x86_64-linux-gnu/cmake/GTest /usr/lib/x86_64-linux-gnu/cmake/benchmark)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
