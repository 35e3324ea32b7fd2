# What both musl toolchain files share: the tools linked static against
# Debian's musl (musl-tools, musl-dev), one file that runs on any Linux of
# its architecture. The tools use no C++ run-time library, so g++ serves as
# the front end over musl's C headers (and libstdc++'s header-only parts),
# linked with musl's start files and libc.a. The including file sets
# tiletools_musl_triplet (musl's folder names), tiletools_processor,
# tiletools_gxx (the g++ for the architecture) and tiletools_cxx_headers
# (its libstdc++ folders, with @major@ for g++'s major version).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tiletools_processor})
set(tiletools_musl_specs /usr/lib/${tiletools_musl_triplet}/musl-gcc.specs)
if(NOT EXISTS ${tiletools_musl_specs})
    message(FATAL_ERROR "${tiletools_musl_specs} not found: "
                        "apt-get install musl-tools musl-dev (musl-dev:i386 for i386)")
endif()
find_program(CMAKE_CXX_COMPILER NAMES ${tiletools_gxx} REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE tiletools_gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" tiletools_gcc_major "${tiletools_gcc_version}")
string(REPLACE "@major@" "${tiletools_gcc_major}" tiletools_cxx_headers
       "${tiletools_cxx_headers}")
# musl's specs leave out every standard folder; libstdc++'s headers come
# first, so that their include_next finds musl's, and their glibc version
# tests find no glibc.
set(tiletools_musl_flags "-specs=${tiletools_musl_specs}")
foreach(folder IN LISTS tiletools_cxx_headers)
    string(APPEND tiletools_musl_flags " -isystem ${folder}")
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${tiletools_musl_flags} '-D__GLIBC_PREREQ(major,minor)=0'")
# The specs, in the compile flags, serve the link too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
