#!/usr/bin/env python3
"""Checks that each hooked copy of a Windows tool (TOOL_hooked.exe, for the
fault suite) is linked from the very objects of the shipped TOOL.exe plus
the fault hook alone, that the shipped one carries no hook, and that every
KERNEL32 call the tools' own objects make is either wrapped by the hook or
one that cannot fail.

Usage: check_hooked_executables.py NM HOOK_SOURCE LIBPLATFORM HOOKED_DIR TOOL_DIR...
Each TOOL_DIR holds TOOL.exe and TOOL.map; HOOKED_DIR holds each
TOOL_hooked.exe, TOOL_hooked.map and TOOL_objects.txt, the tool's own
objects as the build lists them.
"""
import hashlib
import os
import re
import subprocess
import sys

# KERNEL32 calls that have no failure to inject.
CANNOT_FAIL = {"GetLastError", "SetLastError", "GetCurrentProcessId", "GetTickCount", "Sleep",
               "InitializeCriticalSection", "EnterCriticalSection", "LeaveCriticalSection"}
HOOK_OBJECT = "win32_fault_hook.cpp.obj"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def linked_members(tool_dir, map_name, build_root):
    """The project's own archive members a link took in, as name -> hash of
    their bytes, from the map's list of included members. An archive's path
    there is relative to where the link ran: the tool's folder (make) or
    the build's root (Ninja)."""
    members = {}
    with open(os.path.join(tool_dir, map_name)) as f:
        for line in f:
            if line.startswith("Allocating common symbols") or line.startswith("Discarded"):
                break
            found = re.match(r"^(\S+\.a)\(([^)]+)\)$", line.strip())
            if not found or found.group(1).startswith("/usr/"):
                continue
            archive = next((os.path.normpath(os.path.join(folder, found.group(1)))
                            for folder in (tool_dir, build_root)
                            if os.path.exists(os.path.join(folder, found.group(1)))),
                           found.group(1))
            content = subprocess.run(["ar", "p", archive, found.group(2)], check=True,
                                     capture_output=True).stdout
            members[found.group(2)] = hashlib.sha256(content).hexdigest()
    # Objects given to the link themselves (Ninja gives them so; make packs
    # them into an objects.a first, whose members are above).
    with open(os.path.join(tool_dir, map_name)) as f:
        for line in f:
            found = re.match(r"^LOAD (\S+\.obj)$", line.strip())
            if not found or found.group(1).startswith("/usr/"):
                continue
            path = next((os.path.join(folder, found.group(1)) for folder in (tool_dir, build_root)
                         if os.path.exists(os.path.join(folder, found.group(1)))),
                        found.group(1))
            with open(path, "rb") as obj:
                members[os.path.basename(path)] = hashlib.sha256(obj.read()).hexdigest()
    return members


def kernel32_calls(nm, objects):
    calls = set()
    for path in objects:
        listing = subprocess.run([nm, "-u", path], check=True, capture_output=True,
                                 text=True).stdout
        calls.update(re.findall(r"__imp__(\w+)@\d+", listing))
    return calls


def main():
    nm, hook_source, libplatform, hooked_dir, *tool_dirs = sys.argv[1:]
    with open(hook_source) as f:
        wrapped = set(re.findall(r"^\s*ENTRY\((\w+),", f.read(), re.MULTILINE))
    own_objects = [libplatform]
    build_root = os.path.dirname(os.path.dirname(os.path.abspath(libplatform)))
    for tool_dir in tool_dirs:
        tool = os.path.basename(os.path.normpath(tool_dir))
        shipped = linked_members(tool_dir, tool + ".map", build_root)
        hooked = linked_members(hooked_dir, tool + "_hooked.map", build_root)
        check(shipped, f"{tool}: no objects found in {tool}.map")
        check(set(hooked) - set(shipped) == {HOOK_OBJECT},
              f"{tool}: the hooked copy adds {sorted(set(hooked) - set(shipped))}")
        for name, digest in shipped.items():
            check(hooked.get(name) == digest, f"{tool}: {name} differs in the hooked copy")
        with open(os.path.join(tool_dir, tool + ".exe"), "rb") as f:
            check(b"TILETOOLS_HOOK" not in f.read(), f"{tool}.exe carries the hook")
        with open(os.path.join(hooked_dir, tool + "_objects.txt")) as f:
            own_objects.extend(line.strip() for line in f if line.strip())
    unhooked = kernel32_calls(nm, own_objects) - wrapped - CANNOT_FAIL
    check(not unhooked, f"KERNEL32 calls the hook does not wrap: {sorted(unhooked)}")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"the hooked copies add only the hook; {len(wrapped)} calls wrapped")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
