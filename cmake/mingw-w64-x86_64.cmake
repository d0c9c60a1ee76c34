# Cross build for 64-bit Windows with MinGW-w64 in its posix thread model, so that std::thread
# and std::mutex work; everything is linked statically so no DLL beyond the system's is needed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests and tools cross-built for Windows are run under Wine when it is present: its 64-bit
# loader itself (Debian keeps it out of PATH), not the wrapper, which looks for a 32-bit Wine.
find_program(QL_WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
if(QL_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QL_WINE_PROGRAM})
endif()
