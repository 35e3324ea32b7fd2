#include "read_file.h"
#include "file_io_posix.h"
#include "held_file_posix.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

// Reads from the start of the open file `fd` (a FIFO too, so read(), not
// pread) until `capacity` bytes or its end.
read_status read_up_to(int fd, unsigned char* buffer, std::size_t capacity, std::size_t& count)
{
    count = 0;
    while (count < capacity) {
        const ssize_t n = read(fd, buffer + count, capacity - count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return read_status::cannot_read;
        if (n == 0)
            break;
        count += static_cast<std::size_t>(n);
    }
    return read_status::done;
}

} // namespace

read_status read_first_bytes(const char* path, unsigned char* buffer, std::size_t capacity,
                             std::size_t& count, fifo fifos)
{
    count = 0;
    // Closing a file that was only read cannot lose data: the hold's end
    // closes it.
    held_file file;
    if (hold_for_reading(path, directory_use::open_in, fifos, file) != held_open::opened)
        return read_status::cannot_open;
    return read_up_to(file.file.fd, buffer, capacity, count);
}

read_status read_held_file(const char* path, held_file& file, unsigned char* buffer,
                           std::size_t capacity, std::size_t& count)
{
    count = 0;
    if (hold_for_reading(path, directory_use::replace_in, fifo::refused, file)
        != held_open::opened)
        return read_status::cannot_open;
    learn_surroundings(file);
    const read_status status = read_up_to(file.file.fd, buffer, capacity, count);
    // The first bytes, as read, tell the file where inode numbers do not.
    file.first_count = count < held_bytes_capacity ? count : held_bytes_capacity;
    std::memcpy(file.first_bytes, buffer, file.first_count);
    file.first_known = status == read_status::done;
    return status;
}
