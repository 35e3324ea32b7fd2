#include "read_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

read_status read_file_start(const char* path, unsigned char* buffer, std::size_t capacity,
                            std::size_t& count)
{
    count = 0;
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return read_status::cannot_open;
    read_status status = read_status::read;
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
