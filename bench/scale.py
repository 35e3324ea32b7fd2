#!/usr/bin/env python3
"""How a run's cost grows: each tool against the minimal durable C program
doing the same job (bench/minimal_*.c), in folders of 10, 10,000 and
1,000,000 entries, with the mounts a private mount namespace inherits and
then with 5,000 more, on the build folder's file system and on tmpfs; and
on FUSE (a bindfs passthrough of a folder on the build's file system), in
folders of 10 and 10,000 entries, where a folder that may ignore case is
read for the name it lists.
Prints each pair's medians, taken in turns, their ratio, and the system
calls of one whole run, counted as the lines `strace -f -qq` writes.

Usage: sudo python3 bench/scale.py [RUNS]   (after cmake --workflow --preset release)
TILETOOLS_BENCH_TOOLS names another build's tools folder (to compare).
Needs: root (mounts), strace, cc, bindfs.
"""

import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        sys.exit(f"{what}: {os.strerror(error)}")


def mount(source, target, kind, flags=0, options=None):
    check(libc.mount(source.encode(), target.encode(), kind.encode() if kind else None,
                     ctypes.c_ulong(flags), options.encode() if options else None),
          f"mount {target}")


def umount(target):
    check(libc.umount2(target.encode(), 0), f"umount {target}")


def mount_count():
    with open("/proc/self/mountinfo") as table:
        return sum(1 for _ in table)


def fill(folder, entries):
    """Gives `folder` `entries` names in all: hard links to empty files,
    60,000 to each (ext4 takes no more), which a listing reads as any other
    entries."""
    have = sum(1 for name in os.listdir(folder) if name.startswith("entry-"))
    for n in range(have, entries):
        spare = os.path.join(folder, f"entry-{n - n % 60000:07d}")
        name = os.path.join(folder, f"entry-{n:07d}")
        if name == spare:
            open(spare, "w").close()
        else:
            os.link(spare, name)


def lay_out(folder, job):
    with open(os.path.join(folder, "level1.pln" if job == "tilepatch" else "empty.til"), "wb") as f:
        f.write(os.urandom(4096))
    if job == "tilepatch":
        with open(os.path.join(folder, "tiles.pln"), "wb") as f:
            f.write(os.urandom(4096))


def system_calls(command, folder):
    trace = os.path.join(tempfile.gettempdir(), "tiletools-scale.trace")
    subprocess.run(["strace", "-f", "-qq", "-o", trace, command], cwd=folder, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(trace) as lines:
        count = sum(1 for _ in lines)
    os.remove(trace)
    return count


def measure(folder, tool, minimal, runs):
    """The medians of the tool's and the C program's runs, taken in turns,
    so that the machine's drift falls on both alike, and their calls."""
    here = os.getcwd()
    os.chdir(folder)
    null = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1)]
    times = {tool: [], minimal: []}
    try:
        for n in range(runs + 10):
            for command in (tool, minimal) if n % 2 == 0 else (minimal, tool):
                start = time.perf_counter()
                pid = os.posix_spawn(command, [command], os.environ, file_actions=actions)
                os.waitpid(pid, 0)
                if n >= 10:  # the first ten warm the caches
                    times[command].append(time.perf_counter() - start)
    finally:
        os.close(null)
        os.chdir(here)
    return (statistics.median(times[tool]), statistics.median(times[minimal]),
            system_calls(tool, folder), system_calls(minimal, folder))


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    if os.geteuid() != 0:
        sys.exit("needs root, for its mounts: sudo python3 bench/scale.py [RUNS]")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tools = os.environ.get("TILETOOLS_BENCH_TOOLS", os.path.join(root, "build", "release", "tools"))
    work = os.path.join(root, "build", "bench-scale")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    programs = {}
    for job in ("tilepatch", "zerofill"):
        programs[job] = os.path.join(tools, job, job)
        if not os.access(programs[job], os.X_OK):
            sys.exit("build first: cmake --workflow --preset release")
        minimal = os.path.join(work, f"minimal_{job}")
        subprocess.run(["cc", "-O2", "-o", minimal, os.path.join(root, "bench", f"minimal_{job}.c")],
                       check=True)
    # Every mount made here goes with the process.
    check(libc.unshare(CLONE_NEWNS), "unshare")
    mount("none", "/", None, MS_REC | MS_PRIVATE)
    tmpfs = os.path.join(work, "tmpfs")
    os.makedirs(tmpfs)
    mount("tiletools-bench", tmpfs, "tmpfs", 0, "size=1g,nr_inodes=2m")
    extra = os.path.join(work, "extra")
    os.makedirs(extra)

    print(f"{os.uname().sysname} {os.uname().release} {os.uname().machine}, "
          f"{os.cpu_count()} cores; {runs} runs each, medians of whole-process time")
    print(f"{'file system':<12} {'entries':>9} {'mounts':>7} {'job':<10} {'tool':>9} "
          f"{'C':>9} {'ratio':>6} {'calls':>6} {'C calls':>7}")
    below = os.path.join(work, "below")
    fuse = os.path.join(work, "fuse")
    os.makedirs(below)
    os.makedirs(fuse)
    subprocess.run(["bindfs", below, fuse], check=True)
    places = (("build", os.path.join(work, "data"), None, (10, 10_000, 1_000_000)),
              ("tmpfs", os.path.join(tmpfs, "data"), None, (10, 10_000, 1_000_000)),
              ("bindfs", fuse, below, (10, 10_000)))
    for place, base, filled_in, sizes in places:
        os.makedirs(base, exist_ok=True)
        for entries in sizes:
            for job in ("tilepatch", "zerofill"):
                folder = os.path.join(base, job)
                os.makedirs(folder, exist_ok=True)
                lay_out(folder, job)
                # Below FUSE, where making a million names is quick.
                fill(os.path.join(filled_in, job) if filled_in else folder, entries)
            for more in (0, 5000):
                points = []
                for n in range(more):
                    point = os.path.join(extra, str(n))
                    os.makedirs(point, exist_ok=True)
                    mount(extra, point, None, 0x1000)  # MS_BIND
                    points.append(point)
                mounts = mount_count()
                for job in ("tilepatch", "zerofill"):
                    folder = os.path.join(base, job)
                    minimal = os.path.join(work, f"minimal_{job}")
                    tool_time, c_time, calls, c_calls = measure(folder, programs[job],
                                                               minimal, runs)
                    print(f"{place:<12} {entries:>9,} {mounts:>7,} {job:<10} "
                          f"{tool_time * 1e3:7.3f}ms {c_time * 1e3:7.3f}ms "
                          f"{tool_time / c_time:5.2f}x {calls:>6} {c_calls:>7}", flush=True)
                for point in reversed(points):
                    umount(point)
    umount(fuse)


if __name__ == "__main__":
    main()
