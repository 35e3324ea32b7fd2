# Run by CPack after it made the packages: what the package format keeps
# outside CPack's reach (a ZIP's entry dates; the modes of a .deb's ar
# members, which CPack takes from the builder's umask) becomes fixed, the
# dates those of the last commit, through Debian's strip-nondeterminism
# where it is installed, and SHA256SUMS beside the packages lists their
# checksums.
find_program(STRIP_NONDETERMINISM strip-nondeterminism)
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(STRIP_NONDETERMINISM AND DEFINED ENV{SOURCE_DATE_EPOCH})
        set(type "")
        if(package MATCHES "[.]deb$")
            set(type --type ar --normalizers +ar)
        endif()
        execute_process(COMMAND ${STRIP_NONDETERMINISM} ${type}
                                --timestamp $ENV{SOURCE_DATE_EPOCH} ${package}
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(SHA256 ${package} sum)
    get_filename_component(name ${package} NAME)
    string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
