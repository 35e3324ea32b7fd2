#!/bin/sh
# Checks that each tool is built hardened: hardening-check (Debian's
# devscripts) must pass, leaving out control-flow integrity, which no binary
# linked with this Debian's C start files can show. Its stack clash test
# only knows the probe loop that GCC emits for large or variable frames; the
# tools' frames are fixed and at most a few pages, which GCC probes page by
# page without a loop, so this script checks those probes itself: every
# stack allocation of a page or more is one page, touched at once.
#
# Usage: check_hardening.sh HARDENING_CHECK TOOL...
set -eu
hardening_check=$1
shift
status=0
for tool in "$@"; do
    "$hardening_check" --nocfprotection "$tool" || status=1
    objdump -d --no-show-raw-insn -M intel "$tool" | awk -v tool="$tool" '
        function hex(text,    value, i) {
            value = 0
            for (i = 3; i <= length(text); i++)
                value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
            return value
        }
        { sub(/^ *[0-9a-f]+:\t/, "") }
        expect_probe {
            if ($0 !~ /^or +QWORD PTR \[rsp\],0x0/) { print tool ": an unprobed page: " $0; bad = 1 }
            expect_probe = 0
        }
        /^sub +rsp,0x[0-9a-f]+$/ {
            size = hex(substr($0, index($0, ",") + 1))
            if (size > 4096) { print tool ": a frame of " size " bytes in one step"; bad = 1 }
            if (size == 4096) { probes++; expect_probe = 1 }
        }
        END {
            print tool ": " probes + 0 " stack pages probed"
            exit bad
        }' || status=1
done
exit $status
