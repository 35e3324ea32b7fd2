# What both Windows toolchain files share: Debian's mingw-w64 for the
# target the including file names in mingw_prefix (with its
# CMAKE_SYSTEM_PROCESSOR set).
set(CMAKE_SYSTEM_NAME Windows)
# The target, for tools that parse the sources as this compiler would.
set(TILETOOLS_TARGET_TRIPLE ${mingw_prefix})
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_prefix}-g++-win32 ${mingw_prefix}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${mingw_prefix}-windres)
if(NOT CMAKE_CXX_COMPILER OR NOT CMAKE_RC_COMPILER)
    message(FATAL_ERROR "${mingw_prefix} g++ and windres not found: apt-get install "
                        "${mingw_package}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
