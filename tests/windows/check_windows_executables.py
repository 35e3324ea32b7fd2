#!/usr/bin/env python3
"""Checks the Windows executables: 32-bit x86 console programs that import
only KERNEL32.dll, msvcrt.dll and ADVAPI32.dll, and of them only functions
that Windows XP has (windows_xp_exports.txt beside this script), with ASLR
and DEP, the
stack protector (seen in the link map beside each executable), no
link-time stamp and no debug sections; each carries one manifest (resource
1 of type RT_MANIFEST, language neutral), well-formed XML that holds only a
trustInfo asking for the asInvoker level without uiAccess and an
application's windowsSettings that hold only longPathAware, true; zerofill.exe
carries besides exactly its icon (group 500 holding icon 1, both language
neutral, 32x32 in 16 colours with a mask, the top and bottom rows
transparent) and tilepatch.exe nothing else.

With --64-bit, the 64-bit build instead: x86-64 programs, with
high-entropy ASLR besides, and no Windows XP pin (the shipped ZIP is the
32-bit build).

Usage: check_windows_executables.py [--64-bit] tilepatch.exe zerofill.exe
"""
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON = 3
RT_GROUP_ICON = 14
RT_MANIFEST = 24
ASSEMBLY = "{urn:schemas-microsoft-com:asm.v1}"
TRUST = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
LANG_NEUTRAL_ID = 0  # LANG_NEUTRAL with SUBLANG_NEUTRAL
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}

failures = []


def windows_xp_exports():
    """The functions of each DLL that Windows XP has, as the list beside
    this script names them: {lower-case DLL name: set of functions}."""
    exports = {}
    dll = None
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "windows_xp_exports.txt")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                dll = line.strip("[]").lower()
                exports[dll] = set()
            else:
                exports[dll].add(line)
    return exports


XP_EXPORTS = windows_xp_exports()


def check(condition, message):
    if not condition:
        failures.append(message)


def resources(pe):
    """Every resource as (type id, name id, language id, bytes)."""
    found = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in root.entries if root else []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                content = pe.get_data(data.OffsetToData, data.Size)
                found.append((kind.id, name.id, language.id, content))
    return found


def check_program(path, pe, wide):
    machine = "IMAGE_FILE_MACHINE_AMD64" if wide else "IMAGE_FILE_MACHINE_I386"
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE[machine],
          f"{path}: not {'x86-64' if wide else '32-bit x86'}")
    check(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"],
          f"{path}: not a console program")
    entries = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    imports = {entry.dll.decode().lower() for entry in entries}
    check(imports == ALLOWED_IMPORTS, f"{path}: imports {sorted(imports)}")
    for entry in entries if not wide else []:
        dll = entry.dll.decode().lower()
        names = {i.name.decode() if i.name else f"#{i.ordinal}" for i in entry.imports}
        newer = sorted(names - XP_EXPORTS.get(dll, set()))
        check(not newer, f"{path}: imports from {dll} what Windows XP lacks: {newer}")
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = ["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
    if wide:
        wanted.append("IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA")
    for name in wanted:
        check(flags & pefile.DLL_CHARACTERISTICS[name], f"{path}: no {name} (ASLR, DEP)")
    check(pe.FILE_HEADER.TimeDateStamp == 0, f"{path}: a link-time stamp")
    debug = [s.Name.rstrip(b"\0").decode() for s in pe.sections if s.Name.startswith(b".debug")]
    check(not debug, f"{path}: debug sections {debug}")
    # The executable is stripped; its link map names what was linked in.
    link_map = path.rsplit(".", 1)[0] + ".map"
    try:
        with open(link_map, encoding="utf-8", errors="replace") as f:
            linked = f.read()
    except OSError:
        linked = ""
    check("__stack_chk_fail" in linked, f"{path}: no stack protector in {link_map}")


def check_manifest(path, found):
    """The manifest: only a trustInfo that asks for asInvoker, no uiAccess,
    and the setting that lets the tools use long paths where Windows allows
    them."""
    manifests = [content for kind, _, _, content in found if kind == RT_MANIFEST]
    if len(manifests) != 1:
        failures.append(f"{path}: {len(manifests)} manifests")
        return
    try:
        assembly = ElementTree.fromstring(manifests[0])
    except ElementTree.ParseError as e:
        failures.append(f"{path}: the manifest is not well-formed XML: {e}")
        return
    check(assembly.tag == ASSEMBLY + "assembly", f"{path}: the manifest's root is {assembly.tag}")
    check([child.tag for child in assembly] == [TRUST + "trustInfo", TRUST + "application"],
          f"{path}: the manifest holds {[child.tag for child in assembly]}, "
          "not a trustInfo and an application")
    settings = assembly.findall(f"./{TRUST}application/{TRUST}windowsSettings/*")
    check([(setting.tag, (setting.text or "").strip()) for setting in settings]
          == [(SETTINGS_2016 + "longPathAware", "true")],
          f"{path}: the manifest's windowsSettings are not only longPathAware, true")
    levels = assembly.findall(f"./{TRUST}trustInfo/{TRUST}security/{TRUST}requestedPrivileges/"
                              f"{TRUST}requestedExecutionLevel")
    check(len(levels) == 1 and levels[0].get("level") == "asInvoker"
          and levels[0].get("uiAccess") == "false",
          f"{path}: the manifest does not ask for asInvoker without uiAccess")


def listed(found):
    return sorted((kind, name, language) for kind, name, language, _ in found)


def check_icon(path, pe):
    found = resources(pe)
    check(listed(found) == [(RT_ICON, 1, LANG_NEUTRAL_ID), (RT_GROUP_ICON, 500, LANG_NEUTRAL_ID),
                            (RT_MANIFEST, 1, LANG_NEUTRAL_ID)],
          f"{path}: resources {listed(found)}, want group 500, icon 1 and manifest 1, "
          "language neutral")
    by_kind = {kind: content for kind, _, _, content in found}
    group = by_kind.get(RT_GROUP_ICON, b"")
    icon = by_kind.get(RT_ICON, b"")
    if len(group) < 6 + 14 or len(icon) < 40:
        failures.append(f"{path}: icon resources too short")
        return

    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from(
        "<BBBBHHIH", group, 6)
    check((reserved, kind, count) == (0, 1, 1), f"{path}: group holds {count} icons")
    check((width, height, colours, bits, icon_id) == (32, 32, 16, 4, 1),
          f"{path}: group entry {width}x{height}, {colours} colours, {bits} bpp, id {icon_id}")
    check(size == len(icon), f"{path}: group says {size} bytes, icon has {len(icon)}")

    header_size, bmp_width, bmp_height, _, bmp_bits = struct.unpack_from("<IiiHH", icon, 0)
    check((header_size, bmp_width, bmp_height, bmp_bits) == (40, 32, 64, 4),
          f"{path}: bitmap {bmp_width}x{bmp_height} at {bmp_bits} bpp")
    palette_size = 16 * 4
    colour_row = 32 * 4 // 8
    mask_row = 32 // 8
    mask_start = header_size + palette_size + 32 * colour_row
    check(len(icon) == mask_start + 32 * mask_row, f"{path}: icon has no full AND mask")
    mask = icon[mask_start:mask_start + 32 * mask_row]
    # Rows are stored bottom first: the first and last mask rows are the
    # bottom and top of the picture.
    for label, row in (("bottom", 0), ("top", 31)):
        check(mask[row * mask_row:(row + 1) * mask_row] == b"\xff" * mask_row,
              f"{path}: {label} row is not transparent")
    check(any(byte != 0xFF for byte in mask), f"{path}: the whole icon is transparent")


def main():
    arguments = sys.argv[1:]
    wide = arguments[:1] == ["--64-bit"]
    arguments = arguments[1:] if wide else arguments
    if len(arguments) != 2:
        sys.exit(__doc__)
    tilepatch, zerofill = arguments
    for path in (tilepatch, zerofill):
        check_program(path, pefile.PE(path), wide)
        check_manifest(path, resources(pefile.PE(path)))
    check(listed(resources(pefile.PE(tilepatch))) == [(RT_MANIFEST, 1, LANG_NEUTRAL_ID)],
          f"{tilepatch}: resources {listed(resources(pefile.PE(tilepatch)))}, want the manifest")
    check_icon(zerofill, pefile.PE(zerofill))
    for failure in failures:
        print(failure)
    print(f"{'ok' if not failures else 'FAILED'}: {len(failures)} problems")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
