# Both tools for Linux on i386, static against musl (musl-dev:i386, beside
# the i386 architecture that the wine tests add; see musl.cmake), with
# Debian's i686 cross g++.
set(TILETOOLS_DEBIAN_ARCHITECTURE i386)
set(TILETOOLS_TOOLS_PRESET linux-musl-i386)
set(TILETOOLS_EMULATOR "")
if(TILETOOLS_FACTS_ONLY)
    return()
endif()
set(tiletools_musl_triplet i386-linux-musl)
set(tiletools_processor i686)
set(tiletools_gxx i686-linux-gnu-g++)
set(tiletools_cxx_headers /usr/i686-linux-gnu/include/c++/@major@
    /usr/i686-linux-gnu/include/c++/@major@/i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
