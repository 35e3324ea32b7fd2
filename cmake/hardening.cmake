# Hardening and reproducibility flags for every build, in one place.
#
# Linux and other POSIX systems: stack protector, stack clash protection
# and control-flow protection where the compiler supports them for the
# target (control-flow protection is x86's, stack clash protection is not
# on every architecture), fortified C library calls (where the build
# optimises; the sanitizers' Debug build does not), position-independent
# executables and a read-only relocation table bound at start-up, where the
# linker takes it, and format strings checked (-Wformat
# -Werror=format-security). Windows: the stack protector (through
# libssp, linked statically; its guard comes from ADVAPI32.dll, which the
# replace imports anyway), and the linker's defaults keep DEP (NX
# compatible) and ASLR (dynamic base).
#
# The builder's flags win: a flag is added only where the builder's own
# (CXXFLAGS, which CMake keeps in CMAKE_CXX_FLAGS, and LDFLAGS) have none of
# its kind, so that, say, a distribution's -D_FORTIFY_SOURCE=3 stays 3.
# TILETOOLS_HARDENING=OFF adds none of them.
#
# Reproducible builds: the source and build folders are mapped away from
# whatever the build records, and PE files get no link-time stamp and no
# symbols.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

string(TOUPPER "${CMAKE_BUILD_TYPE}" tiletools_build_type)
set(tiletools_builder_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${tiletools_build_type}}")

# tiletools_compile_option_if_supported(FLAG VARIABLE [KIND]): FLAG for every
# target, where the compiler takes it for this target and the builder's
# flags hold nothing that matches KIND (FLAG itself by default).
# A flag the compiler only warns about (clang for Darwin takes
# -fstack-clash-protection and says it is unused) is not taken: each is
# checked under -Werror, beside those in tiletools_checked_with.
function(tiletools_compile_option_if_supported flag variable)
    set(kind "${flag}")
    if(ARGC GREATER 2)
        set(kind "${ARGV2}")
    endif()
    if(tiletools_builder_flags MATCHES "${kind}")
        return()
    endif()
    set(CMAKE_REQUIRED_FLAGS "-Werror ${tiletools_checked_with}")
    check_cxx_compiler_flag(${flag} ${variable})
    if(${variable})
        add_compile_options(${flag})
    endif()
endfunction()

add_compile_options(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")

# PE files: no link-time stamp and no symbols, where the linker takes it
# (zig's lld refuses --no-insert-timestamp).
if(WIN32)
    check_linker_flag(CXX "-Wl,--no-insert-timestamp" TILETOOLS_HAS_NO_TIMESTAMP)
    if(TILETOOLS_HAS_NO_TIMESTAMP)
        add_link_options(-Wl,--no-insert-timestamp)
    endif()
    add_link_options(-s)
endif()

if(TILETOOLS_HARDENING AND WIN32)
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong)
elseif(TILETOOLS_HARDENING)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    tiletools_compile_option_if_supported(-fstack-protector-strong TILETOOLS_HAS_STACK_PROTECTOR
                                          "-fstack-protector")
    tiletools_compile_option_if_supported(-fstack-clash-protection TILETOOLS_HAS_STACK_CLASH)
    tiletools_compile_option_if_supported(-fcf-protection TILETOOLS_HAS_CF_PROTECTION)
    # A Debian package's build has debug information, stripped from the
    # package itself, as Debian's checks of build logs (blhc) expect.
    if(TILETOOLS_DEBIAN_PACKAGE AND NOT tiletools_builder_flags MATCHES "(^| )-g")
        add_compile_options(-g)
    endif()
    # A format string that is not a literal, with no arguments, is an error.
    tiletools_compile_option_if_supported(-Wformat TILETOOLS_HAS_FORMAT_WARNINGS "-Wformat")
    set(tiletools_checked_with -Wformat)
    tiletools_compile_option_if_supported(-Werror=format-security TILETOOLS_HAS_FORMAT_SECURITY
                                          "format-security")
    unset(tiletools_checked_with)
    # Fortified calls need optimisation: only the build types that optimise
    # get them, and an empty build type (the builder's own flags) none.
    if(NOT tiletools_builder_flags MATCHES "_FORTIFY_SOURCE")
        add_compile_options(
            "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
    endif()
    # Whatever C++ run-time library the compiler's driver adds, the tools
    # use none of it, and need only the C library.
    check_linker_flag(CXX "-Wl,--as-needed" TILETOOLS_HAS_AS_NEEDED)
    if(TILETOOLS_HAS_AS_NEEDED AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "--as-needed")
        add_link_options(-Wl,--as-needed)
    endif()
    check_linker_flag(CXX "-Wl,-z,relro,-z,now" TILETOOLS_HAS_RELRO_NOW)
    if(TILETOOLS_HAS_RELRO_NOW)
        foreach(part relro now)
            if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-z,${part}|-z ${part}")
                add_link_options(-Wl,-z,${part})
            endif()
        endforeach()
    endif()
endif()
