#!/usr/bin/env bash
# Installs every Debian package that the builds and the tests use, so that
# every test runs rather than skips. Runs as root or through sudo. It is
# idempotent: it installs only what is missing, and runs apt-get update only
# then.
#
# Usage: sudo tests/install-dependencies.sh
set -euo pipefail

packages=(
    cmake ninja-build g++ libgtest-dev strace         # build and tests
    clang-tidy-14 clang-format-14                     # static analysis (the lint presets need 14), the house style
    man-db dpkg-dev devscripts                        # manual pages, packages, hardening-check
    g++-mingw-w64-i686 binutils-mingw-w64-i686        # the Windows build
    wine wine32:i386 python3-pefile                   # the Windows tests
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64    # ... and the 64-bit Windows build,
    wine64                                            # ... under 64-bit wine
    g++-11                                            # the oldest g++ the tests build with
    fuse3 xfsprogs btrfs-progs dosfstools fusefat     # the file-system matrix
    mtools                                            # ... FAT folders as DOS writes them
    exfat-fuse exfatprogs e2fsprogs fuse2fs util-linux mount
    samba smbclient smbnetfs archivemount fuse-zip    # ... network shares and archives
    apache2 davfs2                                    # ... a WebDAV folder
    ntfs-3g rclone mergerfs bindfs unionfs-fuse       # ... players' disks, cloud, pooled, union mounts
    encfs cryfs securefs                              # ... encrypted folders
    libfuse3-dev pkg-config                           # the power-cut recorder
    clang libc++-dev libc++abi-dev googletest         # the clang and libc++ builds
    musl-tools musl-dev musl-dev:i386                 # the static musl builds
    lintian strip-nondeterminism unzip blhc           # the release checks
    reprotest diffoscope-minimal faketime disorderfs  # the reproducibility checks
    mmdebstrap                                        # the clean-machine check
    hyperfine                                         # bench/run.sh
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf     # the arm64, armhf and i386 builds
    g++-i686-linux-gnu qemu-user                      # ... tested under qemu-user
)

if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "run this as root, or install sudo" >&2; exit 1; }
    exec sudo -- "$0" "$@"
fi

# wine runs 32-bit Windows programs with Debian's i386 part.
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "every package the tests need is installed"
    exit 0
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
