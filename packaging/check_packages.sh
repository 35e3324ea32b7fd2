#!/usr/bin/env bash
# Checks the packages that the package, package-ARCH and package-windows
# workflows made: each Debian package holds both tools, their manual pages,
# the copyright file and the changelog, and lintian finds nothing to say
# against it; the ZIP holds one folder, tiletools-VERSION, with both
# executables (byte for byte the build's, so with no link-time stamp) in
# bin, and README.txt and LICENSE.txt with CR LF line ends; each SHA256SUMS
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
             ./usr/share/doc/tiletools/copyright ./usr/share/doc/tiletools/changelog.gz \
             ./usr/share/doc/tiletools/README.md.gz ./usr/share/doc/tiletools/NEWS; do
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
    case $folder in build/linux-musl-*) continue ;; esac
    arch=$(basename "$folder")
    arch=${arch#linux-}
    deb=$(only "${folder}tiletools_*_${arch}.deb")
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
        { echo "$deb is not for $arch"; exit 1; }
    check_deb "$deb"
done

zip=$(only 'build/windows/tiletools-*-win32.zip')
top=$(basename "$zip" -win32.zip)
listing=$(unzip -Z1 "$zip")
outside=$(grep -v "^$top/" <<<"$listing" || true)
[ -z "$outside" ] || { echo "$zip holds files outside $top/: $outside"; exit 1; }
for f in bin/tilepatch.exe bin/zerofill.exe LICENSE.txt README.txt; do
    grep -qx "$top/$f" <<<"$listing" || { echo "$zip lacks $top/$f"; exit 1; }
done
for f in LICENSE.txt README.txt; do
    lf_only=$(unzip -p "$zip" "$top/$f" | grep -c -v $'\r$' || true)
    [ "$lf_only" -eq 0 ] || { echo "$top/$f has $lf_only lines without CR LF"; exit 1; }
done
for tool in tilepatch zerofill; do
    cmp <(unzip -p "$zip" "$top/bin/$tool.exe") "build/windows/tools/$tool/$tool.exe" ||
        { echo "$top/bin/$tool.exe is not the build's $tool.exe"; exit 1; }
done
echo "$zip holds $top/ with both executables as built, README.txt and LICENSE.txt in CR LF"
(cd build/windows && sha256sum -c SHA256SUMS)

# The static Linux download, where packaging/make_linux_download.sh made it.
for tarball in build/linux-musl-*/tiletools-*-linux-*.tar.gz; do
    [ -f "$tarball" ] || continue
    top=$(basename "$tarball" .tar.gz)
    listing=$(tar -tzf "$tarball")
    outside=$(grep -v "^$top/" <<<"$listing" || true)
    [ -z "$outside" ] || { echo "$tarball holds files outside $top/: $outside"; exit 1; }
    for f in bin/tilepatch bin/zerofill man/tilepatch.1 man/zerofill.1 README.md LICENSE; do
        grep -qx "$top/$f" <<<"$listing" || { echo "$tarball lacks $top/$f"; exit 1; }
    done
    unpacked=$(mktemp -d)
    tar -xzf "$tarball" -C "$unpacked"
    for tool in tilepatch zerofill; do
        file "$unpacked/$top/bin/$tool" | grep -q 'statically linked' ||
            { echo "$top/bin/$tool is not static"; rm -rf "$unpacked"; exit 1; }
        [ -z "$(readelf -d "$unpacked/$top/bin/$tool" 2>/dev/null | grep NEEDED)" ] ||
            { echo "$top/bin/$tool needs a shared library"; rm -rf "$unpacked"; exit 1; }
    done
    rm -rf "$unpacked"
    echo "$tarball holds $top/ with both static tools, their manual pages, README.md and LICENSE"
    (cd "$(dirname "$tarball")" && sha256sum -c SHA256SUMS)
done
