# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread model, for std::thread
# and std::mutex), and runs the built programs under Wine through scripts/wine-run:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Every executable is linked with -static: the C++ run-time, libgcc and winpthread are in the
# .exe, which then needs only the DLLs that come with Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(quorin_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quorin_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quorin_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${quorin_mingw_triplet}-windres)

# Libraries and headers come from the MinGW sysroot (and the folders the build names itself),
# never from the build machine's /usr; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${quorin_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# A build that has no use for Wine (scripts/build-windows-deps) passes an empty one.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  # Each build folder has a Wine prefix of its own, made on the first run.
  get_filename_component(quorin_wine_run ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${quorin_wine_run};--prefix;${CMAKE_BINARY_DIR}/wine")
endif()
