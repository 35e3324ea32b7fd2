#!/usr/bin/env bash
# Builds the packages twice, from two clean clones of the last commit in two
# folders of different names, some seconds apart, the second under another
# umask (002, as many systems give users), locale and time zone, and
# compares every artefact byte for byte: the Debian packages (amd64 and the
# cross-built arm64, armhf and i386), the two Windows executables, the ZIP,
# the static Linux download and their SHA256SUMS. On a difference it shows
# diffoscope's account of it, where diffoscope is installed. Where reprotest
# is installed, it then builds the Debian package under reprotest's own
# variations too, so that a difference nobody thought of shows. Last, the
# Debian package built from the source tarball (no git there) must be the
# checkout's.
#
# Usage: tests/artefacts/check_reproducible.sh
set -euo pipefail
top=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
first=$(mktemp -d /tmp/tiletools-reproducible-a.XXXXXX)
second=$(mktemp -d /var/tmp/tiletools-reproducible-second-build.XXXXXX)
third=$(mktemp -d /tmp/tiletools-reproducible-tarball.XXXXXX)
trap 'rm -rf "$first" "$second" "$third"' EXIT

# build FOLDER UMASK VARIABLE=VALUE...: clones and builds with that umask
# and environment.
build() {
    local folder=$1 mask=$2
    shift 2
    (umask "$mask" &&
        git clone -q "$top" "$folder/tiletools" &&
        cd "$folder/tiletools" &&
        env "$@" cmake --workflow --preset package >"$folder/build.log" 2>&1 &&
        env "$@" cmake --workflow --preset package-arm64 >>"$folder/build.log" 2>&1 &&
        env "$@" cmake --workflow --preset package-armhf >>"$folder/build.log" 2>&1 &&
        env "$@" cmake --workflow --preset package-i386 >>"$folder/build.log" 2>&1 &&
        env "$@" cmake --workflow --preset package-windows >>"$folder/build.log" 2>&1 &&
        env "$@" cmake --workflow --preset linux-musl-x86_64 >>"$folder/build.log" 2>&1 &&
        env "$@" packaging/make_linux_download.sh build/linux-musl-x86_64 x86_64 \
            >>"$folder/build.log" 2>&1 &&
        env "$@" cmake --workflow --preset linux-musl-i386 >>"$folder/build.log" 2>&1 &&
        env "$@" packaging/make_linux_download.sh build/linux-musl-i386 i386 \
            >>"$folder/build.log" 2>&1) ||
        { cat "$folder/build.log"; exit 1; }
}
build "$first" 022 LC_ALL=C TZ=UTC
sleep 2
build "$second" 002 LC_ALL=C.UTF-8 TZ=NPT-5:45

# The artefacts, named as the first build named them (the version is the
# build's own).
artefacts=(
    $(cd "$first/tiletools" && echo build/package/tiletools_*.deb) build/package/SHA256SUMS
    $(cd "$first/tiletools" && echo build/linux-*/tiletools_*.deb build/linux-*/SHA256SUMS)
    $(cd "$first/tiletools" && echo build/linux-musl-*/tiletools-*-linux-*.tar.gz)
    build/windows/tools/tilepatch/tilepatch.exe build/windows/tools/zerofill/zerofill.exe
    $(cd "$first/tiletools" && echo build/windows/tiletools-*-win32.zip) build/windows/SHA256SUMS
)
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

if command -v reprotest >/dev/null; then
    # A clean clone as the source; reprotest copies it for each build.
    source_tree=$first/reprotest-source
    git clone -q "$top" "$source_tree"
    # Varying the user needs accounts set aside for it, and varying the
    # host and domain names needs root.
    vary=-user_group
    [ "$(id -u)" -eq 0 ] || vary=$vary,-domain_host
    if (cd "$source_tree" &&
        reprotest --min-cpus=1 --vary="$vary" \
            'cmake --workflow --preset package >/dev/null' \
            'build/package/*.deb') >"$first/reprotest.log" 2>&1; then
        echo "reprotest: identical under its variations"
    else
        cat "$first/reprotest.log"
        echo "reprotest: DIFFERS"
        status=1
    fi
else
    echo "reprotest not installed (package reprotest): its variations are not tried"
fi

# The source tarball of the same commit, unpacked where no git is, some
# seconds later: its package must be the checkout's.
tarball=$(cd "$first/tiletools" && packaging/make_source_release.sh)
tar -xzf "$first/tiletools/$tarball" -C "$third"
sleep 2
unpacked=$(echo "$third"/tiletools-*)
if (cd "$unpacked" && cmake --workflow --preset package) >"$third/build.log" 2>&1; then
    for deb in "$first"/tiletools/build/package/tiletools_*.deb; do
        if cmp -s "$deb" "$unpacked/build/package/$(basename "$deb")"; then
            echo "identical from the source tarball: build/package/$(basename "$deb")"
        else
            echo "DIFFERS from the source tarball: build/package/$(basename "$deb")"
            status=1
        fi
    done
else
    cat "$third/build.log"
    echo "the package does not build from the source tarball"
    status=1
fi
exit $status
