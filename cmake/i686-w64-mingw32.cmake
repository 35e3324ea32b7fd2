# Cross-build for 32-bit Windows (the shipped ZIP) with Debian's mingw-w64
# (g++-mingw-w64-i686, binutils-mingw-w64-i686).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(mingw_prefix i686-w64-mingw32)
set(mingw_package "g++-mingw-w64-i686 binutils-mingw-w64-i686")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
