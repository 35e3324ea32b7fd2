#!/usr/bin/env bash
# Checks the packages that the package and package-windows workflows made:
# the Debian package holds both tools, their manual pages, the copyright
# file and the changelog, and lintian finds nothing to say against it; the
# ZIP holds both executables, the licence and the README; each SHA256SUMS
# matches. The version is the build's: the packages are found by name.
#
# Usage: packaging/check_packages.sh   (from the project's root)
set -euo pipefail

# The one file that matches `pattern`.
only() {
    local matches=($1)
    [ ${#matches[@]} -eq 1 ] && [ -f "${matches[0]}" ] ||
        { echo "expected one file matching $1, found: ${matches[*]}" >&2; exit 1; }
    echo "${matches[0]}"
}

deb=$(only 'build/package/tiletools_*_amd64.deb')
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tilepatch ./usr/bin/zerofill \
         ./usr/share/man/man1/tilepatch.1.gz ./usr/share/man/man1/zerofill.1.gz \
         ./usr/share/doc/tiletools/copyright ./usr/share/doc/tiletools/changelog.gz; do
    grep -q " $f\$" <<<"$contents" || { echo "$deb lacks $f"; exit 1; }
done
echo "$deb holds both tools, their manual pages, the copyright file and the changelog"
lintian --fail-on error,warning "$deb"
echo "lintian: no errors or warnings"
(cd build/package && sha256sum -c SHA256SUMS)

zip=$(only 'build/windows/tiletools-*-win32.zip')
listing=$(unzip -Z1 "$zip")
for f in bin/tilepatch.exe bin/zerofill.exe LICENSE.txt README.md; do
    grep -qx "$f" <<<"$listing" || { echo "$zip lacks $f"; exit 1; }
done
echo "$zip holds both executables, the licence and the README"
(cd build/windows && sha256sum -c SHA256SUMS)
