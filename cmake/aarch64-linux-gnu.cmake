# Cross-build for Linux on arm64 with Debian's cross toolchain
# (g++-aarch64-linux-gnu). The tests run the tools so built under qemu-user.
set(tiletools_triplet aarch64-linux-gnu)
set(tiletools_processor aarch64)
set(TILETOOLS_DEBIAN_ARCHITECTURE arm64)
set(TILETOOLS_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# The qemu tests read only the lines above, in a native build.
if(TILETOOLS_FACTS_ONLY)
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
