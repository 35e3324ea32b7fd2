# tiletools_tool(NAME SOURCES...): the tool NAME, installed in bin/, built
# from an object library NAME_objects so that other executables can be
# linked from the very same objects. On Windows the link also writes
# NAME.map; with TILETOOLS_HOOKED_TOOLS, NAME_hooked.exe is linked from the
# same objects plus the test-only fault hook (see
# tests/windows/win32_fault_hook.cpp), and NAME_objects.txt lists those
# objects for the check that compares the two; it is never installed.
function(tiletools_tool name)
    add_library(${name}_objects OBJECT ${ARGN})
    target_link_libraries(${name}_objects PUBLIC platform)
    # What the tools share that is theirs, not the platform's: data_image.h.
    target_include_directories(${name}_objects PRIVATE ${PROJECT_SOURCE_DIR}/tools)
    add_executable(${name})
    target_link_libraries(${name} PRIVATE ${name}_objects platform)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(WIN32)
        target_link_options(${name} PRIVATE "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
    endif()
    if(WIN32 AND TILETOOLS_HOOKED_TOOLS)
        file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_objects.txt
             CONTENT "$<JOIN:$<TARGET_OBJECTS:${name}_objects>,\n>\n")
        add_executable(${name}_hooked)
        target_link_libraries(${name}_hooked PRIVATE ${name}_objects platform win32_fault_hook)
        target_link_options(${name}_hooked PRIVATE -Wl,--wrap=main
            "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}_hooked.map")
    endif()
endfunction()
