# Settings of the Windows builds (mingw-w64 cross compilers): the system API level, code
# generation, the static runtime, the DLL's export rules and the firmware image.

if(NOT MINGW)
  message(FATAL_ERROR "Windows builds are made with the mingw-w64 toolchain files in cmake/")
endif()

# Windows 7 is the oldest system whose functions the library calls directly; WaitOnAddress
# (Windows 8) is looked up at run time. No min/max macros from the system headers.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # x87 code keeps single-precision intermediates in extended precision, so the shading
  # tables would come out different from the ones every other build computes; SSE2 rounds
  # each operation to its type. A host built by another compiler, and CreateThread, enter
  # with the stack aligned to 4 bytes only: functions that need more realign it themselves.
  add_compile_options(-msse2 -mfpmath=sse -mincoming-stack-boundary=2)
endif()
# Every product is rounded before it is added (no fused multiply-add), as in the other builds.
add_compile_options(-ffp-contract=off)

# libstdc++, libgcc and winpthread are linked into each module, so that RMspi.dll and the
# programs import system DLLs only and run wherever they are copied.
add_link_options(-static -static-libgcc -static-libstdc++)

set(RMSPI_WINDOWS_DLL_LINK_OPTIONS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The exports are __stdcall, whose symbols carry "@bytes"; the module-definition file names
  # them undecorated and the linker matches the two.
  list(APPEND RMSPI_WINDOWS_DLL_LINK_OPTIONS -Wl,--enable-stdcall-fixup)
endif()
