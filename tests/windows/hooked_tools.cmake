# Given to the Windows tools' build as CMAKE_PROJECT_tiletools_INCLUDE by
# the wine tests, so that the product's own build files know nothing of
# them. Once the project has defined the tools, it adds TOOL_hooked.exe:
# each tool linked from the very objects of the shipped TOOL.exe plus the
# test-only fault hook (win32_fault_hook.cpp). TOOL_hooked.map and
# TOOL_objects.txt (the tool's own objects) let check_hooked_executables.py
# compare the two. Beside them, the other programs a player's machine runs:
# hold_level.exe, which holds a level as a game does (open or mapped), and
# hold_new_file.exe, which opens each new file as a sync client does. They
# sit at the top of that build and are never installed.
set(tiletools_hook_source ${CMAKE_CURRENT_LIST_DIR}/win32_fault_hook.cpp)

function(tiletools_hooked_tools)
    add_library(win32_fault_hook OBJECT ${tiletools_hook_source})
    foreach(holder hold_level hold_new_file)
        add_executable(${holder} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${holder}.cpp)
        target_link_options(${holder} PRIVATE -municode)
    endforeach()
    foreach(tool tilepatch zerofill)
        file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${tool}_objects.txt
             CONTENT "$<JOIN:$<TARGET_OBJECTS:${tool}_objects>,\n>\n")
        add_executable(${tool}_hooked)
        target_link_libraries(${tool}_hooked PRIVATE ${tool}_objects platform win32_fault_hook)
        target_link_options(${tool}_hooked PRIVATE -Wl,--wrap=main
            "-Wl,-Map=${CMAKE_BINARY_DIR}/${tool}_hooked.map")
    endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tiletools_hooked_tools)
