#!/bin/sh
# Stands in for tests that this machine could not build: says what they need
# in the form the GoogleTest skips use, and skips (status 77), or fails where
# every test must run (TILETOOLS_NO_SKIPS, as in CI).
#
# Usage: tests/support/skipped.sh "needs PACKAGE (what for)"
echo "skipped.sh: Skipped"
echo "$1"
[ -z "${TILETOOLS_NO_SKIPS:-}" ] || exit 1
exit 77
