#!/usr/bin/env bash
# Start-up cost benchmark: each tool against a minimal C program doing the
# same durable job and against the coreutils way (head, dd conv=fsync, mv),
# timed by hyperfine in one run, with system call counts from strace -c.
#
# Usage: bench/run.sh [RUNS]     (after cmake --workflow --preset release)
# Needs: hyperfine, strace, cc, python3.
set -euo pipefail
case ${1:-} in
-h | --help)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
for program in hyperfine strace cc python3; do
    command -v "$program" >/dev/null ||
        { echo "needs $program: apt-get install hyperfine strace gcc python3" >&2; exit 1; }
done
cd "$(dirname "$0")/.."
runs=${1:-500}
tools=$PWD/build/release/tools
work=$PWD/build/bench
for t in tilepatch zerofill; do
    [ -x "$tools/$t/$t" ] || { echo "build first: cmake --workflow --preset release" >&2; exit 1; }
done
rm -rf "$work" && mkdir -p "$work/data"
cc -O2 -o "$work/minimal_tilepatch" bench/minimal_tilepatch.c
cc -O2 -o "$work/minimal_zerofill" bench/minimal_zerofill.c
# The data lives on the build's file system, where the fsyncs really go.
head -c 4096 /dev/urandom > "$work/data/level1.pln"
head -c 4096 /dev/urandom > "$work/data/tiles.pln"
cd "$work/data"

coreutils_tilepatch='sh -c "{ head -c 3264 level1.pln; tail -c +2497 tiles.pln | head -c 64; tail -c +3329 level1.pln | head -c 768; } | dd of=.level1.tmp conv=fsync status=none && mv .level1.tmp level1.pln"'
coreutils_zerofill='sh -c "head -c 4096 /dev/zero | dd of=.empty.tmp conv=fsync status=none && mv .empty.tmp empty.til"'

measure() { # name, tool, minimal, coreutils
    hyperfine -N --warmup 20 --runs "$runs" --style basic \
        --export-json "$work/$1.json" \
        -n "$1" "$2" -n "minimal C" "$3" -n coreutils "$4" </dev/null >"$work/$1.hyperfine.txt" 2>&1
    for cmd in "$2" "$3" "$4"; do
        # All processes' calls, from the first execve to the last exit.
        eval "strace -f -c -o '$work/strace.txt' $cmd" </dev/null >/dev/null
        awk '/total/ {print $4}' "$work/strace.txt"
    done >"$work/$1.calls"
    python3 - "$work/$1.json" "$work/$1.calls" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
calls = open(sys.argv[2]).read().split()
floor = results[1]["median"]
for r, n in zip(results, calls):
    print(f"  {r['command']:<10} median {r['median'] * 1e3:7.3f} ms"
          f"   {r['median'] / floor:5.2f}x minimal C   {n:>4} system calls")
PY
}

echo "$(uname -srm), $(nproc) cores; $runs runs each, medians of whole-process time"
echo "tilepatch:"
measure tilepatch "$tools/tilepatch/tilepatch" "$work/minimal_tilepatch" "$coreutils_tilepatch"
echo "zerofill:"
measure zerofill "$tools/zerofill/zerofill" "$work/minimal_zerofill" "$coreutils_zerofill"
