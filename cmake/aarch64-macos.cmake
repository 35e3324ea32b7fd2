# Both tools for macOS on arm64 (Apple silicon), cross-compiled with zig
# (see zig-macos.cmake).
set(tiletools_processor arm64)
set(tiletools_zig_target aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
