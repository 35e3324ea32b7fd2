#include "replace_file.h"
#include "extended_attributes.h"
#include "unsupported_posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

namespace {

// Fixed buffers: the tools allocate nothing, and their paths are short.
constexpr std::size_t path_capacity = PATH_MAX;

// The longest name a folder entry may have.
#ifdef NAME_MAX
constexpr std::size_t name_capacity = NAME_MAX;
#else
constexpr std::size_t name_capacity = 255;
#endif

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

// Writes the whole new content at the start of the file open as `fd`.
bool write_content(int fd, const void* data, std::size_t size)
{
    return write_all_at(fd, static_cast<const unsigned char*>(data), size, 0);
}

// Closes `fd` after a step that succeeded or not (`ok`), and returns
// whether both did; errno keeps the first failure's cause.
bool close_keeping_first_error(int fd, bool ok)
{
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (!ok)
        errno = saved;
    return ok && closed;
}

// Removes a temporary file after a failure, keeping the failure's errno.
// Returns whether it is gone.
bool remove_temporary(const char* temporary)
{
    const int saved = errno;
    const bool removed = unlink(temporary) == 0;
    errno = saved;
    return removed;
}

// The folder or its file system allows no new file (ENOENT: the folder
// itself is gone; ENAMETOOLONG: it takes shorter names than this one).
bool no_new_file_allowed(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT
        || error == ENAMETOOLONG;
}

// How much of the name `base` fits in the temporary file's ".NAME.XXXXXX":
// all of it, or as much as leaves room for the dots and the X's, cut where
// a UTF-8 character starts.
int kept_name_length(const char* base)
{
    constexpr std::size_t room = name_capacity - (sizeof "..XXXXXX" - 1);
    std::size_t length = std::strlen(base);
    if (length <= room)
        return static_cast<int>(length);
    length = room;
    while (length > 0 && (static_cast<unsigned char>(base[length]) & 0xC0) == 0x80)
        --length;
    return static_cast<int>(length);
}

// Splits `file` into the folder that holds it ("." when it names none) and
// the name of a fresh temporary file beside it. Returns false when either
// would not fit.
bool temporary_names(const char* file, char (&folder)[path_capacity],
                     char (&temporary)[path_capacity])
{
    const char* slash = std::strrchr(file, '/');
    const int folder_length = slash ? static_cast<int>(slash - file) + 1 : 0;
    const char* base = file + folder_length;
    const int f = folder_length > 0
        ? std::snprintf(folder, sizeof folder, "%.*s", folder_length, file)
        : std::snprintf(folder, sizeof folder, ".");
    const int t = std::snprintf(temporary, sizeof temporary, "%.*s.%.*s.XXXXXX",
                                folder_length, file, kept_name_length(base), base);
    if (f < 0 || static_cast<std::size_t>(f) >= sizeof folder || t < 0
        || static_cast<std::size_t>(t) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The permission bits that open(path, O_CREAT, 0666) would give a new file:
// 0666 less the umask.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Copies `path` into `file`; false where it does not fit.
bool copy_path(const char* path, char (&file)[path_capacity])
{
    const int n = std::snprintf(file, sizeof file, "%s", path);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof file;
}

enum class target_kind { renamable, in_place, refused };

// What the existing file open as `target` and named `path` allows: a
// rename over it, a rewrite in place (other hard links), or neither (not a
// regular file). Sets `old` to the file's status and `named` to that of the
// name itself (a link, maybe).
target_kind classify_target(int target, const char* path, struct stat& old, struct stat& named)
{
    if (fstat(target, &old) != 0 || lstat(path, &named) != 0)
        return target_kind::refused;
    if (!S_ISREG(old.st_mode)) {
        errno = EINVAL;
        return target_kind::refused;
    }
    return old.st_nlink > 1 ? target_kind::in_place : target_kind::renamable;
}

// Sets `file` to the name a rename must replace for `path`, whose own status
// is `named`, where the file opened has status `old`: `path` itself, or the
// file a symbolic link finally points to, so that the link stays a link.
// Returns false where that name does not fit or no longer names the opened
// file (the link was changed since it was opened): then only an in-place
// rewrite is safe.
bool name_to_replace(const char* path, const struct stat& named, const struct stat& old,
                     char (&file)[path_capacity])
{
    if (!S_ISLNK(named.st_mode))
        return copy_path(path, file);
    struct stat resolved {};
    return realpath(path, file) != nullptr && stat(file, &resolved) == 0
        && resolved.st_dev == old.st_dev && resolved.st_ino == old.st_ino;
}

// Puts back the set-id bits of `mode` that a write cleared (it does so for
// a process without CAP_FSETID). Only the owner may: for anyone else the
// kernel has taken them, and the new content stands.
bool restore_mode(int fd, mode_t mode)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return false;
    return (now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 || errno == EPERM
        || not_supported(errno);
}

replace_status rewrite_in_place(int fd, const void* data, std::size_t size)
{
    // The new bytes go in before anything is cut, so a failure part way
    // never leaves the file shorter than its new content.
    struct stat old {};
    const bool ok = fstat(fd, &old) == 0 && write_content(fd, data, size)
        && ftruncate(fd, static_cast<off_t>(size)) == 0 && restore_mode(fd, old.st_mode & 07777)
        && fsync(fd) == 0;
    return close_keeping_first_error(fd, ok) ? replace_status::replaced
                                             : replace_status::cannot_write;
}

// How a step of making the temporary file went: `ok` lets the next one go.
enum class temporary_step { ok, not_creatable, attributes_not_kept, failed };

// Gives the fresh temporary file `fd` the old file's owner and group where
// they differ from what it was created with.
temporary_step give_owner(int fd, const struct stat& old)
{
    struct stat created {};
    if (fstat(fd, &created) != 0)
        return temporary_step::failed;
    const bool same_owner = created.st_uid == old.st_uid && created.st_gid == old.st_gid;
    if (same_owner || fchown(fd, old.st_uid, old.st_gid) == 0 || not_supported(errno))
        return temporary_step::ok;
    // EPERM: not ours to give; EINVAL: an owner this user namespace cannot
    // map. Either way a rewrite in place keeps the owner.
    const bool not_ours_to_give = errno == EPERM || errno == EINVAL;
    return not_ours_to_give ? temporary_step::attributes_not_kept : temporary_step::failed;
}

// Gives the temporary file `fd` exactly the extended attributes (ACLs among
// them) of the old file open as `target`.
temporary_step give_extended_attributes(int target, int fd)
{
    return copy_extended_attributes(target, fd) == attributes_copy::not_kept
        ? temporary_step::attributes_not_kept
        : temporary_step::ok;
}

// Gives the temporary file `fd` the permission bits `mode` where they differ
// from what it has. `replacing` tells whether an old file's mode is kept.
temporary_step give_mode(int fd, mode_t mode, bool replacing)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return temporary_step::failed;
    if ((now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 || not_supported(errno))
        return temporary_step::ok;
    if (errno != EPERM)
        return temporary_step::failed;
    // Refused. A new file whose default mode the file system refuses
    // (Linux's vfat says EPERM) simply gets the one the file system gives;
    // an old file's mode that cannot be given is kept by a rewrite in place.
    return replacing ? temporary_step::attributes_not_kept : temporary_step::ok;
}

// Creates a temporary file under the `temporary` pattern, gives it the
// content and what the old file open as `target` carries (when there is
// one), and flushes it to disk. On `ok`, `new_file` is the file, still open;
// otherwise the file is closed and removed.
//
// The order matters. A change of owner clears set-id bits and file
// capabilities; a write clears them too (the capabilities always, the bits
// for a process without CAP_FSETID); an ACL sets the group bits from its
// mask. So: owner, content, extended attributes, mode.
temporary_step write_temporary(char* temporary, int target, const struct stat* old, mode_t mode,
                               const void* data, std::size_t size, int& new_file)
{
    const int fd = mkostemp(temporary, O_CLOEXEC);
    new_file = -1;
    if (fd < 0)
        return no_new_file_allowed(errno) ? temporary_step::not_creatable
                                          : temporary_step::failed;
    temporary_step result = old ? give_owner(fd, *old) : temporary_step::ok;
    if (result == temporary_step::ok && !write_content(fd, data, size))
        result = temporary_step::failed;
    if (result == temporary_step::ok && old)
        result = give_extended_attributes(target, fd);
    if (result == temporary_step::ok)
        result = give_mode(fd, mode, old != nullptr);
    if (result == temporary_step::ok && fsync(fd) != 0)
        result = temporary_step::failed;
    if (result == temporary_step::ok) {
        new_file = fd;
    } else {
        close_keeping_first_error(fd, false);
        remove_temporary(temporary);
    }
    return result;
}

// Flushes the whole file system that holds `fd`.
bool flush_file_system(int fd)
{
#ifdef __linux__
    return syncfs(fd) == 0;
#else
    (void)fd;
    sync();
    return true;
#endif
}

// Opens `folder` to flush it after the rename. It is opened before anything
// changes, so that a shortage of descriptors fails the run while the old
// file is still in place. Returns -1 with errno EACCES for a folder that can
// be written but not read.
int open_folder(const char* folder)
{
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Makes a new name in the folder open as `folder` (or -1: one that cannot be
// read) durable. The new file, open as `new_file`, is already on disk, so a
// folder flush that the file system does not support is no failure; a
// folder that cannot be read is flushed through its file system instead.
bool flush_folder(int folder, int new_file)
{
    if (folder < 0)
        return flush_file_system(new_file);
    // EINVAL is what Linux says for a folder that cannot be flushed on its
    // own; some file systems (network and FUSE ones) say EBADF for a fsync
    // of a folder opened read-only, which is the only way to open one.
    return fsync(folder) == 0 || errno == EINVAL || errno == EBADF || not_supported(errno);
}

// Whether the folder open as `folder` allows no removal and no rename of its
// files (chattr +a): a temporary file there could never be removed again.
bool allows_no_removal(int folder)
{
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    return folder >= 0 && ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0
        && (flags & FS_APPEND_FL) != 0;
#else
    (void)folder;
    return false;
#endif
}

// Makes the missing file `file` directly, in a folder that allows no
// temporary file: created exclusively, written, flushed, and its name
// flushed in `folder`.
replace_status create_directly(const char* file, int folder, const void* data, std::size_t size)
{
    const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return no_new_file_allowed(errno) || errno == EEXIST ? replace_status::cannot_open
                                                              : replace_status::cannot_write;
    const bool ok = write_content(fd, data, size) && fsync(fd) == 0 && flush_folder(folder, fd);
    return close_keeping_first_error(fd, ok) ? replace_status::replaced
                                             : replace_status::cannot_write;
}

// Closes `fd` where it is open (not -1), keeping errno, and returns
// `status`: for the old file and the folder, once the outcome is known.
replace_status closing(int fd, replace_status status)
{
    if (fd >= 0)
        close_keeping_first_error(fd, false);
    return status;
}

// The replace itself; replace_file below adds the signal set-up.
replace_status replace(const char* path, const void* data, std::size_t size)
{
    // Opening without O_TRUNC proves the file writable without touching it;
    // O_NONBLOCK keeps a FIFO in its place from hanging the tool.
    const int target = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target < 0 && errno != ENOENT)
        return replace_status::cannot_open;
    const bool exists = target >= 0;

    struct stat old {};
    struct stat named {};
    char file[path_capacity];
    if (exists) {
        switch (classify_target(target, path, old, named)) {
        case target_kind::renamable:
            break;
        case target_kind::in_place:
            return rewrite_in_place(target, data, size);
        case target_kind::refused:
            return closing(target, replace_status::cannot_open);
        }
        if (!name_to_replace(path, named, old, file))
            return rewrite_in_place(target, data, size);
    } else {
        struct stat link {};
        if (lstat(path, &link) == 0) {
            // A link to nowhere: creating a file where it points is not asked
            // for, and renaming over it would lose the link.
            errno = ENOENT;
            return replace_status::cannot_open;
        }
        if (!copy_path(path, file)) {
            errno = ENAMETOOLONG;
            return replace_status::cannot_open;
        }
    }

    char folder_name[path_capacity];
    char temporary[path_capacity];
    if (!temporary_names(file, folder_name, temporary))
        return exists ? rewrite_in_place(target, data, size) : replace_status::cannot_open;

    const int folder = open_folder(folder_name);
    if (folder < 0 && errno != EACCES)
        return closing(target, replace_status::cannot_write);
    if (allows_no_removal(folder)) {
        if (exists)
            return closing(folder, rewrite_in_place(target, data, size));
        return closing(folder, create_directly(file, folder, data, size));
    }

    const mode_t mode = exists ? (old.st_mode & 07777) : new_file_mode();
    int new_file = -1;
    switch (write_temporary(temporary, target, exists ? &old : nullptr, mode, data, size,
                            new_file)) {
    case temporary_step::ok:
        break;
    case temporary_step::not_creatable:
    case temporary_step::attributes_not_kept:
        return closing(folder, exists ? rewrite_in_place(target, data, size)
                                      : replace_status::cannot_open);
    case temporary_step::failed:
        return closing(folder, closing(target, replace_status::cannot_write));
    }

    if (rename(temporary, file) != 0) {
        // EBUSY: the name is a mount point; EXDEV: it is on another mount.
        const bool name_not_replaceable = errno == EBUSY || errno == EXDEV;
        close_keeping_first_error(new_file, false);
        // A temporary file that cannot be removed is a failure to report, not
        // a file to leave behind unmentioned.
        if (remove_temporary(temporary) && exists && name_not_replaceable)
            return closing(folder, rewrite_in_place(target, data, size));
        return closing(folder, closing(target, replace_status::cannot_write));
    }
    if (exists)
        close(target);
    const bool flushed = flush_folder(folder, new_file);
    const bool closed = close_keeping_first_error(new_file, flushed);
    return closing(folder, closed ? replace_status::replaced : replace_status::cannot_write);
}

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    // Under a file-size limit a write must fail (EFBIG), so that the failure
    // is said and the temporary file removed, rather than end the tool.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    const bool ignoring = sigaction(SIGXFSZ, &ignore, &previous) == 0;
    const replace_status status = replace(path, data, size);
    if (ignoring) {
        const int saved = errno;
        sigaction(SIGXFSZ, &previous, nullptr);
        errno = saved;
    }
    return status;
}
