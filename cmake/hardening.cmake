# Hardening and reproducibility flags for every build, in one place.
#
# Linux: stack protector, stack clash protection, control-flow protection,
# fortified C library calls (where the build optimises; the sanitizers'
# Debug build does not), position-independent executables and a read-only
# relocation table bound at start-up. Windows: the stack protector (through
# libssp, linked statically; its guard comes from ADVAPI32.dll, which the
# replace imports anyway), and the linker's defaults keep DEP (NX
# compatible) and ASLR (dynamic base).
#
# Reproducible builds: the source and build folders are mapped away from
# whatever the build records, and PE files get no link-time stamp and no
# symbols.
include(CheckPIESupported)

add_compile_options(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")

if(WIN32)
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong -Wl,--no-insert-timestamp -s)
else()
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(
        -fstack-protector-strong
        -fstack-clash-protection
        -fcf-protection
        "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
    add_link_options(-Wl,-z,relro,-z,now)
endif()
