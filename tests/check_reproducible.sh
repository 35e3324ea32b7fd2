#!/usr/bin/env bash
# Builds the packages twice, from two clean clones of the last commit in two
# folders of different names, some seconds apart, and compares every
# artefact byte for byte: the Debian package, the two Windows executables,
# the ZIP and their SHA256SUMS. On a difference it shows diffoscope's
# account of it, where diffoscope is installed.
#
# Usage: tests/check_reproducible.sh
set -euo pipefail
top=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
artefacts=(
    build/package/tiletools_1.0.0_amd64.deb build/package/SHA256SUMS
    build/windows/tools/tilepatch/tilepatch.exe build/windows/tools/zerofill/zerofill.exe
    build/windows/tiletools-1.0.0-win32.zip build/windows/SHA256SUMS
)
first=$(mktemp -d /tmp/tiletools-reproducible-a.XXXXXX)
second=$(mktemp -d /var/tmp/tiletools-reproducible-second-build.XXXXXX)
trap 'rm -rf "$first" "$second"' EXIT

build() {
    git clone -q "$top" "$1/tiletools"
    (cd "$1/tiletools" &&
        cmake --workflow --preset package >"$1/build.log" 2>&1 &&
        cmake --workflow --preset package-windows >>"$1/build.log" 2>&1) ||
        { cat "$1/build.log"; exit 1; }
}
build "$first"
sleep 2
build "$second"

status=0
for artefact in "${artefacts[@]}"; do
    a=$first/tiletools/$artefact
    b=$second/tiletools/$artefact
    if [ ! -f "$a" ] || [ ! -f "$b" ]; then
        echo "MISSING: $artefact"
        status=1
    elif cmp -s "$a" "$b"; then
        echo "identical: $artefact"
    else
        echo "DIFFERS: $artefact"
        status=1
        if command -v diffoscope >/dev/null; then
            diffoscope "$a" "$b" || true
        fi
    fi
done
exit $status
