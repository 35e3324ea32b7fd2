#!/bin/sh
# Runs both built tools on sample images in a scratch folder, which it
# removes again, and shows what they did: tilepatch's report and the 64
# bytes it changed (cmp -l: offset counted from 1, old and new byte, in
# octal), and zerofill's empty.til (od: 4096 zero bytes).
#
# Usage: cmake/try.sh TILEPATCH ZEROFILL   (the try workflow runs it)
set -eu
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tilepatch=$(absolute "$1")
zerofill=$(absolute "$2")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tiletools-try.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# A level of zero bytes, and tiles that count 1 to 255 over and over: no
# tile byte is zero, so each of the 64 the patch copies shows as changed.
dd if=/dev/zero of=level1.pln bs=4096 count=1 2>/dev/null
LC_ALL=C awk 'BEGIN { for (i = 0; i < 4096; i++) printf "%c", i % 255 + 1 }' >tiles.pln
cp level1.pln level1.before
echo "== tilepatch, in a folder with a level1.pln of zeros and a tiles.pln:"
# Its input is not a terminal, so it does not wait for a key.
"$tilepatch" </dev/null
echo
echo "== the bytes it changed in level1.pln (offsets 3265 to 3328 counted from 1):"
cmp -l level1.before level1.pln || true
echo "== they are tiles.pln's 2497 to 2560:"
if cmp -s -i 2496:3264 -n 64 tiles.pln level1.pln; then echo "yes"; else echo "no"; exit 1; fi
echo "== zerofill, which prints nothing; empty.til:"
"$zerofill"
od -A d -t x1 empty.til
