# Cross-build for Windows with Debian's mingw-w64 toolchains, included by
# mingw-w64-i686.cmake (the product, 32-bit) and mingw-w64-x86_64.cmake (a
# 64-bit test build for machines that run no 32-bit program), which set
# TOLVEAV_MINGW_ARCH and TOLVEAV_WINE_ARCH first. The posix thread model gives
# the tests std::thread; every binary links the compiler's runtime (libgcc,
# libstdc++, libwinpthread) statically, so that it needs no DLL but Windows'
# own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TOLVEAV_MINGW_ARCH})

set(CMAKE_C_COMPILER ${TOLVEAV_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVEAV_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVEAV_MINGW_ARCH}-w64-mingw32-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVEAV_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Windows programs built here run under Wine of the same width, in a prefix
# of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine-run;${TOLVEAV_WINE_ARCH};${CMAKE_BINARY_DIR}/wineprefix")
