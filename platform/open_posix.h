#pragma once

// Opening a file that must not be a FIFO, for the POSIX reading and replace.

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

// Opens `path` with `flags` (plus O_NONBLOCK, which the descriptor keeps)
// without waiting on a FIFO: O_NONBLOCK keeps the open of a FIFO in the
// file's place from waiting for its other end, so that the caller can refuse
// it at once. Under O_NONBLOCK, an open that must break another process's
// lease on the file (an NFS server's delegation, Samba's oplock) fails at
// once (EWOULDBLOCK), where a plain open waits the break out: a file that is
// no FIFO is then opened again without it, and waits as a plain open does.
inline int open_without_waiting_on_a_fifo(const char* path, int flags)
{
    const int fd = open(path, flags | O_NONBLOCK);
    if (fd >= 0 || errno != EWOULDBLOCK)
        return fd;
    struct stat status {};
    if (stat(path, &status) != 0 || S_ISFIFO(status.st_mode)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return open(path, flags);
}
