#pragma once

// What a test needs from the machine: root, a device, a program that a
// Debian package brings. A test that lacks something skips, and its message
// begins "needs ", which the summary at the end of a test run collects
// (summarize_skips.sh). Where the environment sets TILETOOLS_NO_SKIPS,
// as CI does on a machine that has everything, the test fails instead, so
// that nothing passes there by being skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// "needs root (<for_what>)" where the tests do not run as root, else "".
// Root is its powers: under fakeroot the uid is 0 but nothing is granted.
std::string unless_root(const std::string& for_what);

// "needs /dev/pts ..." where no pseudo-terminal can be opened (a build chroot
// without /dev/pts), else "".
std::string unless_pseudo_terminals();

// "needs real file modes and owners ..." under fakeroot, which fakes them
// (and every call that sets them), else "".
std::string unless_real_file_modes();

struct program_in_package {
    const char* program;
    const char* package;
};

// "needs <package>... (<program>, ...)" for the programs that are not on
// PATH, else "".
std::string unless_installed(const std::vector<program_in_package>& programs);

#define SKIP_UNLESS_MET(need)                                                                     \
    do {                                                                                          \
        const std::string why_skipped = (need);                                                   \
        if (!why_skipped.empty()) {                                                               \
            if (std::getenv("TILETOOLS_NO_SKIPS"))                                                \
                FAIL() << "this machine must run every test, but it " << why_skipped;             \
            GTEST_SKIP() << why_skipped;                                                          \
        }                                                                                         \
    } while (false)
