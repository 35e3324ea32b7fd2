#!/usr/bin/env bash
# Makes the source release build/release/tiletools-VERSION.tar.gz from a
# commit (HEAD, or the tag given: a release is tagged v1.0.0, annotated),
# with `git archive --prefix=tiletools-VERSION/`, and SHA256SUMS beside it.
# The same commit gives the same bytes: git archive dates every entry with
# the commit's time, and gzip -n records no name or date.
#
# Usage: packaging/make_source_release.sh [COMMIT]   (from a git checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:-HEAD}
version=$(git show "$commit:CMakeLists.txt" | sed -n 's/^ *VERSION \([0-9][0-9.]*\)$/\1/p' | head -n 1)
[ -n "$version" ] || { echo "no VERSION in $commit's CMakeLists.txt" >&2; exit 1; }
name=tiletools-$version
mkdir -p build/release
git archive --format=tar --prefix="$name/" "$commit" | gzip -9n > "build/release/$name.tar.gz"
(cd build/release && sha256sum "$name.tar.gz" > SHA256SUMS)
echo "build/release/$name.tar.gz"
