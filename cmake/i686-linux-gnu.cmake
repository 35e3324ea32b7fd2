# Cross-build for Linux on i386 with Debian's cross toolchain
# (g++-i686-linux-gnu). The tests run the tools so built under qemu-user.
set(tiletools_triplet i686-linux-gnu)
set(tiletools_processor i686)
set(TILETOOLS_DEBIAN_ARCHITECTURE i386)
set(TILETOOLS_EMULATOR qemu-i386 -L /usr/i686-linux-gnu)
# The qemu tests read only the lines above, in a native build.
if(TILETOOLS_FACTS_ONLY)
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
