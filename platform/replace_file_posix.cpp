#include "replace_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixed buffers: the tools allocate nothing, and their paths are short.
constexpr std::size_t path_capacity = PATH_MAX;

bool write_all_at(int fd, const unsigned char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t written = pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// Closes `fd` and reports whether both `ok` and the close succeeded, keeping
// the errno of the first failure.
bool close_after(int fd, bool ok)
{
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (!ok)
        errno = saved;
    return ok && closed;
}

// Removes a temporary file after a failure, keeping the failure's errno.
void remove_temporary(const char* temporary)
{
    const int saved = errno;
    unlink(temporary);
    errno = saved;
}

// Splits `path` into the folder that holds it ("." when it names none) and
// the name of a fresh temporary file beside it. Returns false when either
// would not fit.
bool temporary_names(const char* path, char (&folder)[path_capacity],
                     char (&temporary)[path_capacity])
{
    const char* slash = std::strrchr(path, '/');
    const int folder_length = slash ? static_cast<int>(slash - path) + 1 : 0;
    const char* base = path + folder_length;
    const int f = folder_length > 0
        ? std::snprintf(folder, sizeof folder, "%.*s", folder_length, path)
        : std::snprintf(folder, sizeof folder, ".");
    const int t = std::snprintf(temporary, sizeof temporary, "%.*s.%s.XXXXXX",
                                folder_length, path, base);
    if (f < 0 || static_cast<std::size_t>(f) >= sizeof folder || t < 0
        || static_cast<std::size_t>(t) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The permission bits a new file gets from "wb": 0666 less the umask.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool sync_folder(const char* folder)
{
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    return close_after(fd, fsync(fd) == 0);
}

replace_status rewrite_in_place(int fd, const void* data, std::size_t size)
{
    // The new bytes go in before anything is cut, so a failure part way
    // never leaves the file shorter than its new content.
    const bool ok = write_all_at(fd, static_cast<const unsigned char*>(data), size, 0)
        && ftruncate(fd, static_cast<off_t>(size)) == 0 && fsync(fd) == 0;
    return close_after(fd, ok) ? replace_status::replaced : replace_status::cannot_write;
}

enum class temporary_result { written, not_creatable, owner_not_kept, failed };

// Gives the fresh temporary file `fd` the old file's owner and group (when
// there is an old file), then `mode` and the content, and flushes it to disk.
// The owner goes first: changing it may clear set-id bits of the mode.
temporary_result fill_temporary(int fd, const struct stat* old, mode_t mode, const void* data,
                                std::size_t size)
{
    struct stat created {};
    if (fstat(fd, &created) != 0)
        return temporary_result::failed;
    const bool owner_differs =
        old && (created.st_uid != old->st_uid || created.st_gid != old->st_gid);
    if (owner_differs && fchown(fd, old->st_uid, old->st_gid) != 0)
        return errno == EPERM ? temporary_result::owner_not_kept : temporary_result::failed;
    const bool ok = fchmod(fd, mode) == 0
        && write_all_at(fd, static_cast<const unsigned char*>(data), size, 0) && fsync(fd) == 0;
    return ok ? temporary_result::written : temporary_result::failed;
}

// Creates a temporary file under the `temporary` pattern and fills it. The
// file is removed again unless the result is `written`.
temporary_result write_temporary(char* temporary, const struct stat* old, mode_t mode,
                                 const void* data, std::size_t size)
{
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return (errno == EACCES || errno == EPERM) ? temporary_result::not_creatable
                                                   : temporary_result::failed;
    temporary_result result = fill_temporary(fd, old, mode, data, size);
    if (!close_after(fd, result == temporary_result::written))
        result = result == temporary_result::written ? temporary_result::failed : result;
    if (result != temporary_result::written)
        remove_temporary(temporary);
    return result;
}

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    char folder[path_capacity];
    char temporary[path_capacity];
    if (!temporary_names(path, folder, temporary))
        return replace_status::cannot_open;

    // Opening without O_TRUNC proves the file writable without touching it;
    // O_NONBLOCK keeps a FIFO in its place from hanging the tool.
    const int target = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target < 0 && errno != ENOENT)
        return replace_status::cannot_open;

    struct stat old {};
    struct stat link {};
    const bool exists = target >= 0;
    if (exists) {
        if (fstat(target, &old) != 0 || lstat(path, &link) != 0) {
            close_after(target, false);
            return replace_status::cannot_open;
        }
        if (!S_ISREG(old.st_mode)) {
            close_after(target, false);
            errno = EINVAL;
            return replace_status::cannot_open;
        }
        if (S_ISLNK(link.st_mode) || old.st_nlink > 1)
            return rewrite_in_place(target, data, size);
    } else if (lstat(path, &link) == 0) {
        // A link to nowhere: creating a file where it points is not asked for,
        // and renaming over it would lose the link.
        errno = ENOENT;
        return replace_status::cannot_open;
    }

    const mode_t mode = exists ? (old.st_mode & 07777) : new_file_mode();
    switch (write_temporary(temporary, exists ? &old : nullptr, mode, data, size)) {
    case temporary_result::written:
        break;
    case temporary_result::not_creatable:
    case temporary_result::owner_not_kept:
        if (exists)
            return rewrite_in_place(target, data, size);
        return replace_status::cannot_open;
    case temporary_result::failed:
        if (exists)
            close_after(target, false);
        return replace_status::cannot_write;
    }
    if (exists)
        close(target);

    if (rename(temporary, path) != 0) {
        remove_temporary(temporary);
        return replace_status::cannot_write;
    }
    return sync_folder(folder) ? replace_status::replaced : replace_status::cannot_write;
}
