#!/bin/sh
# Checks that each tool is built hardened, as far as its architecture can
# be: hardening-check (Debian's devscripts) must pass (PIE, stack
# protector, fortified calls, RELRO, immediate binding), leaving out
# control-flow integrity, which no binary linked with this Debian's C start
# files can show (and which only x86 has). Its stack clash test only knows
# the probe loop that GCC emits for large or variable frames; the tools'
# frames are fixed and at most a few pages, which GCC and clang probe page
# by page without a loop, so on x86 (amd64, i386) this script checks those probes
# itself: every stack allocation of a page or more is one page, touched at
# once. On ARM, where the guard is larger than the tools' frames, there is
# nothing to probe, and this Debian's objdump cannot read ARM code anyway.
#
# Usage: check_hardening.sh HARDENING_CHECK TOOL...
# TILETOOLS_HARDENING_CHECK_OPTIONS adds options to hardening-check
# (--nofortify, for a build type that does not optimise).
set -eu
hardening_check=$1
shift
status=0
for tool in "$@"; do
    # shellcheck disable=SC2086 # the options are words
    "$hardening_check" --nocfprotection ${TILETOOLS_HARDENING_CHECK_OPTIONS:-} "$tool" || status=1
    case $(readelf -h "$tool" | sed -n 's/^ *Machine: *//p') in
    "Advanced Micro Devices X86-64") sp=rsp word=QWORD ;;
    "Intel 80386") sp=esp word=DWORD ;;
    *) echo "$tool: no stack probes to check on this architecture"; continue ;;
    esac
    objdump -d --no-show-raw-insn -M intel "$tool" | awk -v tool="$tool" -v sp="$sp" -v word="$word" '
        function hex(text,    value, i) {
            value = 0
            for (i = 3; i <= length(text); i++)
                value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
            return value
        }
        { sub(/^ *[0-9a-f]+:\t/, "") }
        expect_probe {
            # GCC touches the page with an or, clang with a mov of zero.
            if ($0 !~ ("^(or|mov) +" word " PTR \\[" sp "\\],0x0")) { print tool ": an unprobed page: " $0; bad = 1 }
            expect_probe = 0
        }
        $0 ~ ("^sub +" sp ",0x[0-9a-f]+$") {
            size = hex(substr($0, index($0, ",") + 1))
            # A negative immediate (sub esp,0xffffff80 is esp += 128, which
            # fits a byte where +128 does not) gives back stack.
            if (size >= 2147483648) next
            if (size > 4096) { print tool ": a frame of " size " bytes in one step"; bad = 1 }
            if (size == 4096) { probes++; expect_probe = 1 }
        }
        END {
            print tool ": " probes + 0 " stack pages probed"
            exit bad
        }' || status=1
done
exit $status
