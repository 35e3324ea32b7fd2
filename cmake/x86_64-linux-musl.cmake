# Both tools for Linux on x86-64, static against musl (see musl.cmake). The
# tests run the tools so built natively.
set(TILETOOLS_DEBIAN_ARCHITECTURE amd64)
set(TILETOOLS_TOOLS_PRESET linux-musl-x86_64)
set(TILETOOLS_EMULATOR "")
if(TILETOOLS_FACTS_ONLY)
    return()
endif()
set(tiletools_musl_triplet x86_64-linux-musl)
set(tiletools_processor x86_64)
set(tiletools_gxx g++)
set(tiletools_cxx_headers /usr/include/c++/@major@ /usr/include/x86_64-linux-gnu/c++/@major@)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
