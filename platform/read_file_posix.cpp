#include "read_file.h"
#include "file_io_posix.h"
#include "final_name_posix.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens the file that `path` finally names for reading, from its directory,
// and sets `status` to its status. A link that may not be followed is
// refused before anything is opened, and the file opened must be the one
// found. Where FIFOs are refused, the open does not wait for a
// writer, and a FIFO is closed again at once.
int open_for_reading(const char* path, fifo fifos, struct stat& status)
{
    final_name where;
    const resolution found = resolve_final_name(path, directory_use::open_in, where);
    if (found != resolution::found) {
        if (found == resolution::dangling)
            errno = ENOENT;
        return -1;
    }
    const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    const int fd = fifos == fifo::waits_for_writer
        ? openat(where.at(), where.name, flags | O_NOFOLLOW)
        : open_at_without_waiting(where.at(), where.name, flags);
    if (fd < 0)
        return -1;
    // Clearing the status flags drops O_NONBLOCK, where it was set: reads
    // then wait as usual.
    const bool the_one_found = status_of(fd, status) && same_file(status, where.status);
    const bool refused_fifo = fifos == fifo::refused && S_ISFIFO(status.st_mode);
    if (the_one_found && !refused_fifo
        && (fifos == fifo::waits_for_writer || fcntl(fd, F_SETFL, 0) == 0))
        return fd;
    const int saved = refused_fifo ? EINVAL : the_one_found ? errno : EAGAIN;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

read_status read_first_bytes(const char* path, unsigned char* buffer, std::size_t capacity,
                             std::size_t& count, fifo fifos, file_identity* read_from)
{
    count = 0;
    struct stat opened {};
    const int fd = open_for_reading(path, fifos, opened);
    if (fd < 0)
        return read_status::cannot_open;
    if (read_from)
        *read_from = identity_of(opened);
    read_status status = read_status::done;
    while (count < capacity) {
        const ssize_t n = read(fd, buffer + count, capacity - count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            status = read_status::cannot_read;
        if (n <= 0)
            break;
        count += static_cast<std::size_t>(n);
    }
    // Closing a file that was only read cannot lose data.
    const int saved = errno;
    close(fd);
    errno = saved;
    return status;
}
