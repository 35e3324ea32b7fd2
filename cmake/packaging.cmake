# Packages: a Debian package on Linux, a ZIP of the executables on Windows,
# each with its licence, and a SHA256SUMS file beside it.
set(CPACK_PACKAGE_NAME tiletools)
set(CPACK_PACKAGE_VENDOR "tiletools maintainers")
set(CPACK_PACKAGE_CONTACT
    "tiletools maintainers <maintainers@users.noreply.c-seed-9397eb5c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Folders get 0755 whatever the builder's umask (files get their modes from
# install(), which does not use it): a umask of 002 would make them 0775.
set(directory_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${directory_permissions})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${directory_permissions})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Tools that prepare games' data, not a game.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(CMAKE_CROSSCOMPILING AND TILETOOLS_DEBIAN_ARCHITECTURE)
    # A cross build (cmake/*-linux-gnu*.cmake): dpkg-shlibdeps knows only
    # this machine's libraries, so the one dependency is stated. The tools'
    # newest C library symbol is from glibc 2.34 (__libc_start_main), on
    # every architecture, as dpkg-shlibdeps finds for amd64.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TILETOOLS_DEBIAN_ARCHITECTURE})
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tilepatch copies the 64 bytes at offsets 2496..2559 of tiles.pln over
offsets 3264..3327 of level1.pln and rewrites the level crash-safely;
zerofill creates empty.til, 4096 zero bytes. Both work on the 4096-byte
data images of tile-based game levels in the current directory.")

# Dates in the packages come from the last commit, not from the build: from
# git in a checkout, and in the source tarball, which git archive made
# with every file dated at the commit's time, from CMakeLists.txt's date.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE TILETOOLS_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt TILETOOLS_SOURCE_DATE_EPOCH "%s" UTC)
endif()
set(CPACK_TILETOOLS_SOURCE_DATE_EPOCH "${TILETOOLS_SOURCE_DATE_EPOCH}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/packaging_runtime.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/after_packaging.cmake)

if(WIN32)
    # One folder, tiletools-VERSION, holding bin\, README.txt and
    # LICENSE.txt, the text files with the CR LF line ends that every
    # Notepad shows. The executables are stripped as they are linked: a
    # second strip would give them a link-time stamp.
    set(CPACK_GENERATOR ZIP)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(CPACK_PACKAGING_INSTALL_PREFIX "/${PROJECT_NAME}-${PROJECT_VERSION}")
    set(CPACK_STRIP_FILES OFF)
    function(tiletools_crlf_text source destination)
        file(READ ${source} text)
        string(CONFIGURE "${text}" text @ONLY)
        string(REPLACE "\n" "\r\n" text "${text}")
        file(WRITE ${PROJECT_BINARY_DIR}/${destination} "${text}")
        install(FILES ${PROJECT_BINARY_DIR}/${destination} DESTINATION .)
    endfunction()
    tiletools_crlf_text(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt README.txt)
    tiletools_crlf_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
else()
    set(CPACK_GENERATOR DEB)
endif()
if(NOT WIN32 AND TILETOOLS_DEBIAN_PACKAGE)
    # Only in the project's own .deb: Debian's machine-readable copyright
    # file and the changelog, which for a package without a Debian revision
    # is changelog.gz. A distribution's package brings its own.
    install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
    add_custom_command(OUTPUT changelog.gz
        COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
    add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# `cpack --config build/.../CPackSourceConfig.cmake` packs the source alone;
# packaging/make_source_release.sh makes the release tarball from a commit.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}")
# Brackets, not backslashes: cpack reads these back from its own config
# file, where a backslash would be an escape of its own.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/" "/[.]cache/")

include(CPack)
