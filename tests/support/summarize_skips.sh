#!/bin/sh
# Ends a test run with its verdict: one line for each kind of skip, saying
# how many tests it held back and what they need, then how many passed,
# were skipped and failed, from CTest's log of the run. A skip says why on
# the line after "...: Skipped", beginning "needs ": "needs root (what
# for)", "needs PACKAGE... (programs)", "needs /dev/... (...)", or another
# need.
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
function tests(n) { return n == 1 ? "1 test" : n " tests" }
previous ~ /: Skipped$/ && /^needs / {
    skipped++
    need = substr($0, 7)
    sub(/ \(.*$/, "", need)
    if (need == "root") {
        root++
    } else if (need ~ /^[a-z0-9][a-z0-9.+-]*( [a-z0-9][a-z0-9.+-]*)*$/) {
        packaged++
        count = split(need, names, " ")
        for (i = 1; i <= count; i++)
            packages = add(packages, names[i])
    } else {
        if (!(need in others))
            order[++kinds] = need
        others[need]++
    }
}
/^<end of output>$/ { ran++ }
/^Test Failed\.$/ { failed++ }
{ previous = $0 }
END {
    print ""
    if (root)
        print "Skipped, " tests(root) " that need root (to mount, to give files away, to be other users): run the test command as root to run them"
    if (packaged) {
        gsub(/, /, " ", packages)
        print "Skipped, " tests(packaged) " that need packages (" packages "): run `" installer "` to run them"
    }
    for (i = 1; i <= kinds; i++)
        print "Skipped, " tests(others[order[i]]) " that need " order[i]
    # CTest logs a skip by its status as a pass, a skip by its output with
    # a reason of its own: the tests that passed are those left.
    passed = ran - skipped - failed
    counts = passed " passed, " skipped + 0 " skipped, " failed + 0 " failed"
    print "Verdict: " (failed ? "FAILED (" counts "; the failures are listed above)" : "PASSED (" counts ")")
}' "$log"
exit 0
