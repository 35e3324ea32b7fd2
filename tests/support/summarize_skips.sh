#!/bin/sh
# Prints one line at the end of a test run: how many tests were skipped and
# what they need, from CTest's log of the run. A skip says why on the line
# after "...: Skipped", beginning "needs ": "needs root (what for)", "needs
# PACKAGE... (programs)", "needs /dev/... (...)", or another need.
#
# Usage: tests/support/summarize_skips.sh TESTING-FOLDER INSTALL-COMMAND
# where TESTING-FOLDER is the build's Testing/Temporary: while CTest still
# runs (as when it calls this after the tests), the run's log is
# LastTest.log.tmp there.
log=$1/LastTest.log.tmp
[ -f "$log" ] || log=$1/LastTest.log
installer=$2
[ -f "$log" ] || exit 0
awk -v installer="$installer" '
function add(list, item) { return index(", " list ", ", ", " item ", ") ? list : (list == "" ? item : list ", " item) }
previous ~ /: Skipped$/ && /^needs / {
    skipped++
    need = substr($0, 7)
    why = ""
    if (match(need, / \(.*$/)) {
        why = substr(need, RSTART + 2)
        sub(/\)$/, "", why)
        need = substr(need, 1, RSTART - 1)
    }
    if (need == "root") {
        root++
        root_for = add(root_for, why)
    } else if (need ~ /^[a-z0-9][a-z0-9.+-]*( [a-z0-9][a-z0-9.+-]*)*$/) {
        packaged++
        count = split(need, names, " ")
        for (i = 1; i <= count; i++)
            packages = add(packages, names[i])
    } else {
        other++
        others = add(others, need)
    }
}
{ previous = $0 }
END {
    if (!skipped)
        exit
    line = skipped " skipped:"
    separator = " "
    if (root) {
        line = line separator root " need root (" root_for ")"
        separator = "; "
    }
    if (packaged) {
        gsub(/, /, " ", packages)
        line = line separator packaged " need packages: install " packages " or run `" installer "`"
        separator = "; "
    }
    if (other) {
        line = line separator other " need " others
    }
    print line
}' "$log"
exit 0
