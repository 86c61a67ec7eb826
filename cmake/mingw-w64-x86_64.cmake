# A 64-bit Windows build of the same sources, for testing only: it runs under
# Wine's 64-bit loader on machines whose kernel runs no 32-bit program.
set(TOLVEAV_MINGW_ARCH x86_64)
set(TOLVEAV_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
