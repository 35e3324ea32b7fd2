/*
 * Carries out single steps on descriptors and names that are already chosen: writing, flushing,
 * truncating, restoring a mode, closing, reading back and comparing. Most steps answer with a bool
 * and leave the cause in errno, so a caller must look at errno before its next system call.
 * Content is read and written at explicit offsets, which leaves the descriptor's own position out
 * of play. Statuses come through two wrappers that try an older call when the usual one is
 * refused.
 */
#include "file_io_posix.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "file_probes_posix.h"

bool close_keeping_first_error(file_guard& file, bool ok)
{
    const int saved = errno;
    // The guard gives up the descriptor before the close, so its destructor cannot close the same
    // number again, even when this close fails.
    const bool closed = ::close(file.release()) == 0;
    if (!ok)
        errno = saved;
    return ok && closed;
}

bool write_content(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    off_t offset = 0;
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno; without a cause of its own the failure would be
            // reported with a stale one, and retrying could loop forever.
            if (written == 0)
                errno = EIO;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

bool flush_to_disk(int fd)
{
#ifdef F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return fsync(fd) == 0;
}

bool restore_mode(int fd, mode_t mode)
{
    struct stat now {};
    if (!status_of(fd, now))
        return false;
    // The mask drops the file type bits, which st_mode holds beside the permissions and `mode` may
    // lack.
    return (now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 || errno == EPERM
        || not_supported(errno);
}

bool truncate_to(int fd, std::size_t size)
{
    struct stat now {};
    if (!status_of(fd, now))
        return false;
    return now.st_size == static_cast<off_t>(size) || ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool copy_name(const char* from, char (&to)[path_capacity], bool directory_only)
{
    const char* slash = std::strrchr(from, '/');
    // The slash is kept: "maps/a.pln" gives length 5 and "maps/", and "/a.pln" gives "/" rather
    // than an empty name.
    const int length = directory_only ? (slash ? static_cast<int>(slash - from) + 1 : 0)
                                      : static_cast<int>(std::strlen(from));
    const int n = length > 0 ? std::snprintf(to, sizeof to, "%.*s", length, from)
                             : std::snprintf(to, sizeof to, ".");
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof to)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

bool holds_exactly(int fd, const void* data, std::size_t size, bool& same)
{
    const auto* expected = static_cast<const unsigned char*>(data);
    unsigned char chunk[4096];
    std::size_t offset = 0;
    for (;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        const auto length = static_cast<std::size_t>(got);
        // `offset` never passes `size`, so the subtraction cannot wrap, and testing the length
        // first keeps memcmp inside `data`. For 5000 bytes the reads give 4096, 904 and then 0,
        // and only that last one, at offset 5000, proves equality; a longer file fails earlier.
        if (length == 0 || length > size - offset
            || std::memcmp(chunk, expected + offset, length) != 0) {
            same = length == 0 && offset == size;
            return true;
        }
        offset += length;
    }
}

// No stat call says EPERM of its own: a refused statx does.

bool status_of(int fd, struct stat& status)
{
    return fstat(fd, &status) == 0
        || (errno == EPERM && status_by_older_call(fd, nullptr, status, 0));
}

bool status_at(int at, const char* name, struct stat& status, int flags)
{
    return fstatat(at, name, &status, flags) == 0
        || (errno == EPERM && status_by_older_call(at, name, status, flags));
}

bool same_but_for_ascii_case(const char* a, const char* b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lower(*a) != lower(*b))
            return false;
    // Equal only if both ended together, so a prefix does not match.
    return *a == *b;
}

bool swap_ascii_case(const char* name, char* swapped, std::size_t capacity)
{
    bool letters = false;
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        // Keeps one place for the NUL: a capacity of 4 takes "abc" but not "abcd". On this return
        // `swapped` is left unterminated.
        if (i + 1 >= capacity)
            return false;
        const char c = name[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        letters = letters || upper || lower;
        swapped[i] = upper ? static_cast<char>(c - 'A' + 'a')
            : lower        ? static_cast<char>(c - 'a' + 'A')
                           : c;
    }
    swapped[i] = '\0';
    return letters;
}

bool read_at_start(int fd, unsigned char* buffer, std::size_t capacity, std::size_t& count)
{
    count = 0;
    while (count < capacity) {
        const ssize_t n = pread(fd, buffer + count, capacity - count, static_cast<off_t>(count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A file shorter than `capacity` is a success with a smaller count.
        if (n == 0)
            break;
        count += static_cast<std::size_t>(n);
    }
    return true;
}

bool no_new_file_allowed(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT
        || error == ENAMETOOLONG || error == ENOSPC || error == EDQUOT
#ifdef ENOKEY
        || error == ENOKEY
#endif
        ;
}

bool only_inodes_ran_out(int at)
{
    struct statvfs space {};
    if ((at == AT_FDCWD ? statvfs(".", &space) : fstatvfs(at, &space)) != 0)
        return false;
    const bool blocks_left = space.f_bavail > 0 || (geteuid() == 0 && space.f_bfree > 0);
    return space.f_files > 0 && space.f_favail == 0 && blocks_left;
}

bool copy_file_name(const char* from, char (&to)[file_name_capacity])
{
    const std::size_t length = std::strlen(from);
    // Unlike copy_name, this sets no errno.
    if (length >= sizeof to)
        return false;
    std::memcpy(to, from, length + 1);
    return true;
}
