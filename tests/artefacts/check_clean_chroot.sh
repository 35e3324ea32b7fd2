#!/usr/bin/env bash
# The README's promise, kept where it is made: on a fresh Debian machine
# with only what the README's install line installs (g++, CMake, Ninja and
# GoogleTest), the test command passes as an ordinary user, with no
# network, and every skip says what it needs; and
# without GoogleTest the default configuration builds, leaving the tests
# out. Makes such a machine as a clean chroot (mmdebstrap --variant=buildd),
# puts this commit's source in it (git archive), and undoes exactly the
# mounts it made, also when a step fails. Run as root, from the project's
# root: tests/artefacts/check_clean_chroot.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

root=$(mktemp -d /tmp/tiletools-chroot.XXXXXX)
mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" || true
    done
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT

# The packages of the README's first install line.
packages=$(sed -n 's/^ *sudo apt-get install //p' README.md | head -n 1)
[ -n "$packages" ] || { echo "README.md has no install line" >&2; exit 1; }
echo "== a fresh machine with the README's packages: $packages =="
mmdebstrap --quiet --variant=buildd --include="${packages// /,}" bookworm "$root"
mkdir -p "$root/home/src"
git archive HEAD | tar -x -C "$root/home/src"
chown -R 65534:65534 "$root/home/src"
# What the tests' pseudo-terminals and /proc readings need.
for m in proc dev dev/pts; do
    if [ "$m" = proc ]; then
        mount -t proc proc "$root/proc"
    else
        mount --bind "/$m" "$root/$m"
    fi
    mounted+=("$root/$m")
done

# As nobody, with no network and no switch that turns skips into failures.
in_chroot() {
    unshare --net chroot "$root" setpriv --reuid=65534 --regid=65534 --clear-groups \
        env -i PATH=/usr/bin:/bin HOME=/home/src LANG=C.UTF-8 \
        CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" CTEST_PARALLEL_LEVEL="$(nproc)" \
        sh -c "cd /home/src && $1"
}
echo "== the README's test command, as an ordinary user, offline =="
# The run ends with its verdict, after a line for each kind of skip.
in_chroot "cmake --workflow --preset test > test.log 2>&1; status=\$?; tail -n 4 test.log; tail -n 1 test.log | grep -q '^Verdict: PASSED' || status=1; exit \$status"

echo "== the default configuration without GoogleTest =="
chroot "$root" dpkg --purge --force-depends libgtest-dev >/dev/null
in_chroot "cmake -S . -B build/plain > plain.log 2>&1 && cmake --build build/plain >> plain.log 2>&1; status=\$?; grep -E 'tests are left out|Built target' plain.log; exit \$status"
if [ -e "$root/home/src/build/plain/tests" ]; then
    echo "the default configuration built tests without GoogleTest" >&2
    exit 1
fi
echo "clean chroot: the test command passed; without GoogleTest the tools built alone"
