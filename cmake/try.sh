#!/bin/sh
# Runs both built tools on sample images in a scratch folder, which it
# removes again, and shows what they did: tilepatch's report and the 64
# bytes it changed (offsets counted from 0, as the README counts them, each
# byte's old and new value in hex), and zerofill's empty.til (od: 4096 zero
# bytes). With a third argument, writes all that to that file instead, for
# the try workflow to show once CTest is done.
#
# Usage: cmake/try.sh TILEPATCH ZEROFILL [OUTPUT]
set -eu
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tilepatch=$(absolute "$1")
zerofill=$(absolute "$2")
if [ $# -ge 3 ]; then
    output=$(absolute "$3")
    rm -f "$output"
    exec >"$output.part"
fi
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
echo "== the bytes it changed in level1.pln, eight to a line (offsets from 0; old, then new, in hex):"
# cmp -l lists each changed byte as its offset counted from 1 and the old
# and new values in octal.
cmp -l level1.before level1.pln | LC_ALL=C awk '
function octal(text,   value, i) {
    value = 0
    for (i = 1; i <= length(text); i++)
        value = value * 8 + substr(text, i, 1)
    return value
}
{
    offset = $1 - 1
    if (count % 8 == 0)
        first = offset
    old = old sprintf(" %02x", octal($2))
    new = new sprintf(" %02x", octal($3))
    if (++count % 8 == 0) {
        printf "%d..%d:%s ->%s\n", first, offset, old, new
        old = new = ""
    }
}
END { if (count % 8) printf "%d..%d:%s ->%s\n", first, offset, old, new }'
echo "== they are tiles.pln's 2496..2559:"
if cmp -s -i 2496:3264 -n 64 tiles.pln level1.pln; then echo "yes"; else echo "no"; exit 1; fi
echo "== zerofill, which prints nothing; empty.til:"
"$zerofill"
od -A d -t x1 empty.til
[ -z "${output:-}" ] || mv "$output.part" "$output"
