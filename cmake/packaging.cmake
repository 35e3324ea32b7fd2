# Packages: a Debian package on Linux, a ZIP of the executables on Windows.
set(CPACK_PACKAGE_NAME tiletools)
set(CPACK_PACKAGE_VENDOR "tiletools maintainers")
set(CPACK_PACKAGE_CONTACT
    "tiletools maintainers <maintainers@users.noreply.c-seed-9397eb5c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tilepatch copies the 64 bytes at offsets 2496..2559 of tiles.pln over
offsets 3264..3327 of level1.pln and rewrites the level crash-safely;
zerofill creates empty.til, 4096 zero bytes. Both work on the 4096-byte
data images of tile-based game levels in the current directory.")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    set(CPACK_GENERATOR DEB)
endif()

include(CPack)
