# tiletools_tool(NAME SOURCES...): the tool NAME, installed in bin/, built
# from an object library NAME_objects, so that other executables can be
# linked from the very same objects. On Windows each tool carries the
# manifest of platform/manifest_win32.rc, and the link also writes NAME.map,
# the record of what went into the executable.
function(tiletools_tool name)
    add_library(${name}_objects OBJECT ${ARGN})
    target_link_libraries(${name}_objects PUBLIC platform)
    target_compile_options(${name}_objects PRIVATE -fno-exceptions)
    if(WIN32)
        target_sources(${name}_objects PRIVATE ${PROJECT_SOURCE_DIR}/platform/manifest_win32.rc)
        # The resource compiler's dependencies are not scanned: a changed
        # manifest must rebuild the resource.
        set_source_files_properties(${PROJECT_SOURCE_DIR}/platform/manifest_win32.rc PROPERTIES
            OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/platform/as_invoker_win32.manifest)
    endif()
    # What the tools share that is theirs, not the platform's: data_image.h.
    target_include_directories(${name}_objects PRIVATE ${PROJECT_SOURCE_DIR}/tools)
    add_executable(${name})
    target_link_libraries(${name} PRIVATE ${name}_objects platform)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(WIN32)
        # Where the linker writes one (zig's lld does not).
        check_linker_flag(CXX "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/link-check.map"
                          TILETOOLS_HAS_LINK_MAP)
        if(TILETOOLS_HAS_LINK_MAP)
            target_link_options(${name} PRIVATE "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
        endif()
    endif()
endfunction()
