# Hardening and reproducibility flags for every build, in one place.
#
# Linux and other POSIX systems: stack protector, stack clash protection
# and control-flow protection where the compiler supports them for the
# target (control-flow protection is x86's, stack clash protection is not
# on every architecture), fortified C library calls (where the build
# optimises; the sanitizers' Debug build does not), position-independent
# executables and a read-only relocation table bound at start-up, where the
# linker takes it. Windows: the stack protector (through
# libssp, linked statically; its guard comes from ADVAPI32.dll, which the
# replace imports anyway), and the linker's defaults keep DEP (NX
# compatible) and ASLR (dynamic base).
#
# Reproducible builds: the source and build folders are mapped away from
# whatever the build records, and PE files get no link-time stamp and no
# symbols.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# tiletools_compile_option_if_supported(FLAG VARIABLE): FLAG for every
# target, where the compiler takes it for this target.
function(tiletools_compile_option_if_supported flag variable)
    check_cxx_compiler_flag(${flag} ${variable})
    if(${variable})
        add_compile_options(${flag})
    endif()
endfunction()

add_compile_options(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")

if(WIN32)
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong -Wl,--no-insert-timestamp -s)
else()
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    tiletools_compile_option_if_supported(-fstack-protector-strong TILETOOLS_HAS_STACK_PROTECTOR)
    tiletools_compile_option_if_supported(-fstack-clash-protection TILETOOLS_HAS_STACK_CLASH)
    tiletools_compile_option_if_supported(-fcf-protection TILETOOLS_HAS_CF_PROTECTION)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
    check_linker_flag(CXX "-Wl,-z,relro,-z,now" TILETOOLS_HAS_RELRO_NOW)
    if(TILETOOLS_HAS_RELRO_NOW)
        add_link_options(-Wl,-z,relro,-z,now)
    endif()
endif()
