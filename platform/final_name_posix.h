#pragma once

// Where a path's final file is, found once and then held: the POSIX reading
// and replace resolve the path themselves, one component at a time, without
// letting the kernel follow any symbolic link (openat with O_NOFOLLOW,
// readlinkat), and end with a descriptor of the final file's directory and
// the file's name in it. Every later step works relative to that
// descriptor, so that no name another user renames or replaces meanwhile
// leads a step anywhere else, and no path is resolved twice.
//
// A symbolic link is followed only where it belongs to this process's
// user, to root, or to the owner of the final file: a link that another
// user could have planted in a directory they may write (a shared game
// directory, /tmp) does not make this process touch a file of its own or of
// root's. The kernel's fs.protected_symlinks covers only sticky,
// world-writable directories; this covers every directory.

#include <cerrno>

#include "file_io_posix.h"
#include "held_file.h"

enum class resolution {
    found,    // the name holds a file (of any type), not a link
    missing,  // the name holds nothing: a file would be created there
    dangling, // a link leads to a name that holds nothing
    refused,  // a link that may not be followed (EACCES), a loop, a name too
              // long, a component that is no directory, or one that cannot be
              // opened
};

// What the final directory is held for: only to open the file in, or to
// replace it there, which also flushes and may list the directory.
enum class directory_use { open_in, replace_in };

// Resolves `path` into `where`: its directory, held, its name there and
// what the look found under it (`found`), with errno set where it is not
// found. Nothing is opened but directories.
resolution resolve_final_name(const char* path, directory_use use, held_file& where);

// Opens the name `name` in the directory `at` with `flags`, never following
// a link and never waiting on a FIFO (O_NONBLOCK, which the descriptor
// keeps). An open that must break another process's lease on the file (an
// NFS server's delegation, Samba's oplock) fails under O_NONBLOCK at once
// (EWOULDBLOCK), where a plain open waits the break out: the tool waits it
// out too, on the very file found under the name, which must be a regular
// file, so that nothing swapped in meanwhile can block it.
int open_at_without_waiting(int at, const char* name, int flags);

// Pauses 10 ms between two opens that a lease break refused.
void pause_for_lease_break();

// Calls `open_once` (an open with O_NONBLOCK) until it does not fail with
// EWOULDBLOCK, a lease being broken, while `still_regular()` holds, up to
// the kernel's lease-break time (45 s by default) of 10 ms pauses.
template <typename Open, typename Regular>
int open_waiting_out_leases(Open open_once, Regular still_regular)
{
    for (int tries = 0; tries < 4600; ++tries) {
        const int fd = open_once();
        if (fd >= 0 || errno != EWOULDBLOCK)
            return fd;
        if (!still_regular())
            break;
        pause_for_lease_break();
    }
    errno = EWOULDBLOCK;
    return -1;
}
