#include "read_file.h"
#include "open_posix.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens `path` for reading. Where FIFOs are refused, the open does not wait
// for a writer, and a FIFO is closed again at once.
int open_for_reading(const char* path, fifo fifos)
{
    const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    if (fifos == fifo::waits_for_writer)
        return open(path, flags);
    const int fd = open_without_waiting_on_a_fifo(path, flags);
    struct stat status {};
    // Clearing the status flags drops O_NONBLOCK: reads then wait as usual.
    if (fd < 0 || (fstat(fd, &status) == 0 && !S_ISFIFO(status.st_mode)
                   && fcntl(fd, F_SETFL, 0) == 0))
        return fd;
    const int saved = S_ISFIFO(status.st_mode) ? EINVAL : errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

read_status read_first_bytes(const char* path, unsigned char* buffer, std::size_t capacity,
                             std::size_t& count, fifo fifos)
{
    count = 0;
    const int fd = open_for_reading(path, fifos);
    if (fd < 0)
        return read_status::cannot_open;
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
