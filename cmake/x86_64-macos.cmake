# Both tools for macOS on x86_64, cross-compiled with zig (see zig-macos.cmake).
set(tiletools_processor x86_64)
set(tiletools_zig_target x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
