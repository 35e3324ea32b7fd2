# Read by cpack itself as it runs: the dates inside the packages are those of
# the last commit, unless SOURCE_DATE_EPOCH is already set.
if(CPACK_TILETOOLS_SOURCE_DATE_EPOCH AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_TILETOOLS_SOURCE_DATE_EPOCH})
endif()
