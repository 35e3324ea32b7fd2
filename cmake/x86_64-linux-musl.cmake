# Both tools for Linux on x86-64, linked static against Debian's musl
# (musl-tools, musl-dev): one file that runs on any Linux. The tools use no
# C++ run-time library, so g++ serves as the front end over musl's C
# headers (and libstdc++'s header-only parts), linked with musl's start
# files and libc.a. The tests run the tools so built natively.
set(TILETOOLS_DEBIAN_ARCHITECTURE amd64)
set(TILETOOLS_TOOLS_PRESET linux-musl-x86_64)
set(TILETOOLS_EMULATOR "")
if(TILETOOLS_FACTS_ONLY)
    return()
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tiletools_musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${tiletools_musl_specs})
    message(FATAL_ERROR "${tiletools_musl_specs} not found: apt-get install musl-tools musl-dev")
endif()
find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
                OUTPUT_VARIABLE tiletools_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" tiletools_gcc_major "${tiletools_gcc_version}")
# musl's specs leave out every standard folder; libstdc++'s headers come
# first, so that their include_next finds musl's, and their glibc version tests find no glibc.
set(CMAKE_CXX_FLAGS_INIT "-specs=${tiletools_musl_specs} \
-isystem /usr/include/c++/${tiletools_gcc_major} \
-isystem /usr/include/x86_64-linux-gnu/c++/${tiletools_gcc_major} \
'-D__GLIBC_PREREQ(major,minor)=0'")
# The specs, in the compile flags, serve the link too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Static: no position-independent executable, nothing to bind at start-up.
set(TILETOOLS_STATIC ON)
