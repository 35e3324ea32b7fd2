# tiletools_tool(NAME SOURCES...): the tool NAME, installed in bin/, built
# from an object library NAME_objects so that other executables can be
# linked from the very same objects. On Windows the link also writes
# NAME.map, and NAME_hooked.exe is linked from the same objects plus the
# test-only fault hook (see tests/win32_fault_hook.cpp); it is never
# installed.
function(tiletools_tool name)
    add_library(${name}_objects OBJECT ${ARGN})
    target_link_libraries(${name}_objects PUBLIC platform)
    add_executable(${name})
    target_link_libraries(${name} PRIVATE ${name}_objects platform)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(WIN32)
        target_link_options(${name} PRIVATE "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
        add_executable(${name}_hooked)
        target_link_libraries(${name}_hooked PRIVATE ${name}_objects platform win32_fault_hook)
        target_link_options(${name}_hooked PRIVATE -Wl,--wrap=main
            "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}_hooked.map")
    endif()
endfunction()
