# What every Debian cross toolchain file shares; the including file sets
# tiletools_triplet, tiletools_processor, TILETOOLS_DEBIAN_ARCHITECTURE and
# TILETOOLS_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tiletools_processor})
find_program(CMAKE_CXX_COMPILER NAMES ${tiletools_triplet}-g++)
if(NOT CMAKE_CXX_COMPILER)
    message(FATAL_ERROR "${tiletools_triplet}-g++ not found: "
                        "apt-get install g++-${tiletools_triplet}")
endif()
# The tests put the emulator before each tool they run.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TILETOOLS_EMULATOR})

set(CMAKE_FIND_ROOT_PATH /usr/${tiletools_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
