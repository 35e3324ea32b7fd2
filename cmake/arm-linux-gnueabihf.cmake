# Cross-build for Linux on armhf with Debian's cross toolchain
# (g++-arm-linux-gnueabihf). The tests run the tools so built under qemu-user.
set(tiletools_triplet arm-linux-gnueabihf)
set(tiletools_processor arm)
set(TILETOOLS_DEBIAN_ARCHITECTURE armhf)
set(TILETOOLS_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
# The qemu tests read only the lines above, in a native build.
if(TILETOOLS_FACTS_ONLY)
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
