#!/usr/bin/env bash
# Checks the packages that the package, package-ARCH and package-windows
# workflows made: each Debian package holds both tools, their manual pages,
# the copyright file and the changelog, and lintian finds nothing to say
# against it; the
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

# check_deb DEB: what the Debian package holds, lintian's verdict and the
# SHA256SUMS beside it.
check_deb() {
    local deb=$1 contents
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/tilepatch ./usr/bin/zerofill \
             ./usr/share/man/man1/tilepatch.1.gz ./usr/share/man/man1/zerofill.1.gz \
             ./usr/share/doc/tiletools/copyright ./usr/share/doc/tiletools/changelog.gz; do
        grep -q " $f\$" <<<"$contents" || { echo "$deb lacks $f"; exit 1; }
    done
    echo "$deb holds both tools, their manual pages, the copyright file and the changelog"
    lintian --fail-on error,warning "$deb"
    echo "lintian: no errors or warnings"
    (cd "$(dirname "$deb")" && sha256sum -c SHA256SUMS)
}

check_deb "$(only 'build/package/tiletools_*_amd64.deb')"
# The cross-built packages, where their workflows ran (package-arm64, ...).
for folder in build/linux-*/; do
    [ -d "$folder" ] || continue
    arch=$(basename "$folder")
    arch=${arch#linux-}
    deb=$(only "${folder}tiletools_*_${arch}.deb")
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
        { echo "$deb is not for $arch"; exit 1; }
    check_deb "$deb"
done

zip=$(only 'build/windows/tiletools-*-win32.zip')
listing=$(unzip -Z1 "$zip")
for f in bin/tilepatch.exe bin/zerofill.exe LICENSE.txt README.md; do
    grep -qx "$f" <<<"$listing" || { echo "$zip lacks $f"; exit 1; }
done
echo "$zip holds both executables, the licence and the README"
(cd build/windows && sha256sum -c SHA256SUMS)
