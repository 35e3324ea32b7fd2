# Cross-build for 32-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-i686, binutils-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(mingw_prefix i686-w64-mingw32)
# The target, for tools that parse the sources as this compiler would.
set(TILETOOLS_TARGET_TRIPLE ${mingw_prefix})
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_prefix}-g++-win32 ${mingw_prefix}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${mingw_prefix}-windres)
if(NOT CMAKE_CXX_COMPILER OR NOT CMAKE_RC_COMPILER)
    message(FATAL_ERROR "${mingw_prefix} g++ and windres not found: "
                        "apt-get install g++-mingw-w64-i686 binutils-mingw-w64-i686")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
