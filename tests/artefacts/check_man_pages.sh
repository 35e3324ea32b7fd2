#!/bin/sh
# Renders each manual page and fails on any warning from man or groff.
# Usage: check_man_pages.sh MAN PAGE...
man=$1
shift
status=0
for page in "$@"; do
    warnings=$(MANWIDTH=80 "$man" --warnings -l "$page" 2>&1 >/dev/null)
    text=$(MANWIDTH=80 "$man" -l "$page" 2>/dev/null)
    if [ -n "$warnings" ] || [ -z "$text" ]; then
        echo "$page:"
        echo "$warnings"
        status=1
    else
        echo "$page: renders cleanly"
    fi
done
exit $status
