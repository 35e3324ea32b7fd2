#!/usr/bin/env bash
# Builds the Debian package's build (the package preset) in a scratch folder
# with every command shown, and checks that log with Debian's blhc: each
# compile and link has the flags Debian's build flags give (-g, -O2 or
# more, -Wformat -Werror=format-security, the stack protector, fortified
# calls, PIE, relro and now). blhc reads the log as a dpkg-buildpackage
# log: the architecture line it looks for comes first, and Ninja's "[N/M]"
# and "cd DIR &&" before each command are left out.
#
# Usage: tests/artefacts/check_build_log.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/tiletools-build-log.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
command -v blhc >/dev/null || { echo "needs blhc (apt-get install blhc)" >&2; exit 1; }
cmake -S "$top" -B "$scratch/build" --preset package >/dev/null
{
    echo "dpkg-buildpackage: info: host architecture $(dpkg --print-architecture)"
    # One job: side by side, the progress lines and the commands they
    # announce could interleave, and blhc would take the build for a quiet one.
    cmake --build "$scratch/build" --verbose --parallel 1 2>&1 | sed 's/^\[[0-9]*\/[0-9]*\] //; s/^cd [^&]*&& //'
} >"$scratch/build.log"
blhc --all "$scratch/build.log"
echo "blhc: the package preset's build log has Debian's build flags"
