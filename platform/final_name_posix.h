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

#include <climits>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_identity.h"
#include "file_io_posix.h"

#ifdef NAME_MAX
constexpr std::size_t file_name_capacity = NAME_MAX + 1;
#else
constexpr std::size_t file_name_capacity = 256;
#endif

struct final_name {
    // The final file's directory: open for reading where it can be read
    // (`listable`), else, on Linux, an O_PATH descriptor that serves the
    // *at calls; none (the current directory, which the process holds)
    // where neither can be had and the path names no other directory.
    file_guard directory;
    bool listable = false;
    // The final file's name in it, and its status as found.
    char name[file_name_capacity] = {};
    struct stat status {};
    // The owner of a link followed that is neither this process's user
    // nor root (-1 where there is none).
    uid_t other_link_owner = static_cast<uid_t>(-1);

    int at() const { return directory.is_open() ? directory.fd : AT_FDCWD; }
};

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

// Resolves `path` into `where`, with errno set where it is not found.
resolution resolve_final_name(const char* path, directory_use use, final_name& where);

// Which file `status` is, for a later call that must find the same one.
inline file_identity identity_of(const struct stat& status)
{
    file_identity identity;
    identity.device = static_cast<unsigned long long>(status.st_dev);
    identity.number = static_cast<unsigned long long>(status.st_ino);
    identity.known = true;
    return identity;
}

// Opens the name `name` in the directory `at` with `flags`, never following
// a link and never waiting on a FIFO (O_NONBLOCK, which the descriptor
// keeps). An open that must break another process's lease on the file (an
// NFS server's delegation, Samba's oplock) fails under O_NONBLOCK at once
// (EWOULDBLOCK), where a plain open waits the break out: the tool waits it
// out too, on the very file found under the name, which must be a regular
// file, so that nothing swapped in meanwhile can block it.
int open_at_without_waiting(int at, const char* name, int flags);
