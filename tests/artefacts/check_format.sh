#!/bin/sh
# Every C and C++ source of the tree is as .clang-format lays it out, checked
# with the one clang-format whose output that file was tuned to.
# Usage: check_format.sh CLANG_FORMAT SOURCE_DIR
clang_format=$1
cd "$2" || exit 1
version=$("$clang_format" --version)
case $version in
    *"version 14."*) ;;
    *) echo "needs clang-format 14, not: $version"; exit 1 ;;
esac
files=$(find bench cmake platform tests tools -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
# shellcheck disable=SC2086 # the names hold no spaces
"$clang_format" --dry-run -Werror $files || {
    echo "run: $clang_format -i <file> (clang-format 14) on the files named above"
    exit 1
}
echo "$(echo "$files" | wc -l) files as .clang-format lays them out"
