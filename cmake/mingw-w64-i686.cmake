# The product: tolveav.dll, a 32-bit Windows DLL, run under Wine's 32-bit loader.
set(TOLVEAV_MINGW_ARCH i686)
set(TOLVEAV_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
