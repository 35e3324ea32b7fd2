#!/usr/bin/env bash
# Makes the static Linux download from a musl build (the presets
# linux-musl-x86_64 and linux-musl-i386): tiletools-VERSION-linux-ARCH.tar.gz, one folder of the
# same name holding bin/tilepatch and bin/zerofill (stripped), man/ with
# both manual pages, README.md, LICENSE, NEWS and the docs README.md links
# to (so that each link resolves inside it), and SHA256SUMS beside it. The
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
docs=(README.md docs/reliability.md docs/windows.md docs/packaging.md bench/README.md)
install -m 0644 LICENSE NEWS "$stage/$name/"
for doc in "${docs[@]}"; do
    install -D -m 0644 "$doc" "$stage/$name/$doc"
done
# A link to what only the source holds (CONTRIBUTING.md, tests/README.md,
# a source file) becomes its text, said to be in the source release.
python3 - "$stage/$name" "${docs[@]}" <<'PY'
import os, re, sys
root, docs = sys.argv[1], sys.argv[2:]
for doc in docs:
    path = os.path.join(root, doc)
    def flatten(match):
        text, target = match.group(1), match.group(2)
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            return match.group(0)
        linked = os.path.normpath(os.path.join(os.path.dirname(path), target.partition("#")[0]))
        return match.group(0) if os.path.exists(linked) else f"{text} (in the source release)"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(re.sub(r"\[([^\]]+)\]\(([^)\s]+)\)", flatten, text))
PY
python3 tests/artefacts/check_doc_links.py "$stage/$name" "${docs[@]}" >/dev/null ||
    { python3 tests/artefacts/check_doc_links.py "$stage/$name" "${docs[@]}"; exit 1; }
chmod 0755 "$stage/$name" "$stage/$name/bin" "$stage/$name/man"
find "$stage/$name" -type d -exec chmod 0755 {} +
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
    -C "$stage" -cf - "$name" | gzip -9n >"$build/$name.tar.gz"
(cd "$build" && sha256sum "$name.tar.gz" >SHA256SUMS)
echo "$build/$name.tar.gz"
