# Cross-build for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64, binutils-mingw-w64-x86-64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(mingw_prefix x86_64-w64-mingw32)
set(mingw_package "g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
