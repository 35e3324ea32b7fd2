#!/usr/bin/env bash
# Makes the static Linux download from a musl build (the presets
# linux-musl-x86_64 and linux-musl-i386): tiletools-VERSION-linux-ARCH.tar.gz, one folder of the
# same name holding bin/tilepatch and bin/zerofill (stripped), man/ with
# both manual pages, README.md and LICENSE, and SHA256SUMS beside it. The
# tools are static, so it runs on any Linux of that architecture. The
# archive is the same from build to build: its entries sorted, dated from
# the last commit (or SOURCE_DATE_EPOCH), owned by root, gzip without a name
# or date.
#
# Usage: packaging/make_linux_download.sh BUILD_FOLDER ARCH   (ARCH: x86_64, i386)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
arch=$2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=tiletools-$version-linux-$arch
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/$name/bin" "$stage/$name/man"
for tool in tilepatch zerofill; do
    file "$build/tools/$tool/$tool" | grep -q 'statically linked' ||
        { echo "$build/tools/$tool/$tool is not static" >&2; exit 1; }
    strip -o "$stage/$name/bin/$tool" "$build/tools/$tool/$tool"
    chmod 0755 "$stage/$name/bin/$tool"
    install -m 0644 "$build/man/$tool.1" "$stage/$name/man/$tool.1"
done
install -m 0644 README.md LICENSE "$stage/$name/"
chmod 0755 "$stage/$name" "$stage/$name/bin" "$stage/$name/man"
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
    -C "$stage" -cf - "$name" | gzip -9n >"$build/$name.tar.gz"
(cd "$build" && sha256sum "$name.tar.gz" >SHA256SUMS)
echo "$build/$name.tar.gz"
