#include "replace_file.h"
#include "extended_attributes_posix.h"
#include "replace_steps.h"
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

// The POSIX replace. Its shape is the Windows one's (replace_file_win32.cpp):
// the same helpers, under the same names, in the same order, and one place
// that falls back to the in-place rewrite.
//
// The temporary file is ".NAME.XXXXXX" beside the file, made by mkostemp
// (O_CREAT | O_EXCL: no existing file or link is followed), with NAME cut at
// a UTF-8 character's start where the whole would be longer than a name may
// be. The folder is opened before anything changes, so that too few file
// descriptors fail the call with the old file in place.

namespace {

// Fixed buffers: the tools allocate nothing, and their paths are short.
constexpr std::size_t path_capacity = PATH_MAX;

// The longest name a folder entry may have.
#ifdef NAME_MAX
constexpr std::size_t name_capacity = NAME_MAX;
#else
constexpr std::size_t name_capacity = 255;
#endif

// The one owner of an open file: closes it on every way out, keeping errno.
struct file_guard {
    int fd = -1;

    file_guard() = default;
    explicit file_guard(int opened) : fd(opened) {}
    file_guard(const file_guard&) = delete;
    file_guard& operator=(const file_guard&) = delete;
    ~file_guard()
    {
        if (fd >= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
    bool is_open() const { return fd >= 0; }
    // Hands the file over, to be closed by the caller.
    int release()
    {
        const int released = fd;
        fd = -1;
        return released;
    }
};

// Writes the whole new content at the start of the file open as `fd`.
bool write_content(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    off_t offset = 0;
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// Closes the file that `file` holds after a step that succeeded or not
// (`ok`), and returns whether both did; errno keeps the first failure's cause.
bool close_keeping_first_error(file_guard& file, bool ok)
{
    const int saved = errno;
    const bool closed = ::close(file.release()) == 0;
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

// Sets `folder` to the folder that holds `file` ("." when it names none) and
// `temporary` to the mkostemp pattern of a temporary file beside it. Returns
// false when either would not fit.
bool temporary_name(const char* file, char (&folder)[path_capacity],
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

// Copies `from` into `to`; false (ENAMETOOLONG) where it does not fit.
bool copy_name(const char* from, char (&to)[path_capacity])
{
    const int n = std::snprintf(to, sizeof to, "%s", from);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof to)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

// The file open for the replace, or none where `path` names no file yet.
struct old_file {
    file_guard file;
    struct stat status {}; // of the file opened
    struct stat named {};  // of the name itself: a link, maybe

    bool exists() const { return file.is_open(); }
};

// Sets `file` to the name a rename must replace for `target`, opened as
// `path`: `path` itself, or the file a symbolic link finally points to, so
// that the link stays a link. Returns false where that name does not fit or
// no longer names the opened file (the link was changed since it was
// opened): then only an in-place rewrite is safe.
bool final_name(const char* path, const old_file& target, char (&file)[path_capacity])
{
    if (!S_ISLNK(target.named.st_mode))
        return copy_name(path, file);
    struct stat resolved {};
    return realpath(path, file) != nullptr && stat(file, &resolved) == 0
        && resolved.st_dev == target.status.st_dev && resolved.st_ino == target.status.st_ino;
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

replace_status rewrite_in_place(old_file& target, const void* data, std::size_t size)
{
    // The new bytes go in before anything is cut, so a failure part way
    // never leaves the file shorter than its new content.
    const int fd = target.file.fd;
    const bool ok = write_content(fd, data, size) && ftruncate(fd, static_cast<off_t>(size)) == 0
        && restore_mode(fd, target.status.st_mode & 07777) && fsync(fd) == 0;
    return close_keeping_first_error(target.file, ok) ? replace_status::replaced
                                                      : replace_status::cannot_write;
}

// The temporary file: its name, and the file while it is open. It is removed
// on every way out, unless it has been renamed into place.
struct temporary_file {
    char name[path_capacity];
    file_guard file;
    bool made = false;

    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file()
    {
        if (file.is_open())
            close_keeping_first_error(file, false);
        if (made)
            remove_temporary(name);
    }
};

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

// The permission bits that open(path, O_CREAT, 0666) would give a new file:
// 0666 less the umask.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Creates `temporary` from its pattern, gives it the content and what the
// old file `target` carries (when there is one), and flushes it to disk.
//
// The order matters. A change of owner clears set-id bits and file
// capabilities; a write clears them too (the capabilities always, the bits
// for a process without CAP_FSETID); an ACL sets the group bits from its
// mask. So: owner, content, extended attributes, mode.
temporary_step write_temporary(temporary_file& temporary, const old_file& target,
                               const void* data, std::size_t size)
{
    temporary.file.fd = mkostemp(temporary.name, O_CLOEXEC);
    if (!temporary.file.is_open())
        return no_new_file_allowed(errno) ? temporary_step::not_creatable
                                          : temporary_step::failed;
    temporary.made = true;
    const int fd = temporary.file.fd;
    const bool replacing = target.exists();
    const mode_t mode = replacing ? (target.status.st_mode & 07777) : new_file_mode();
    temporary_step result = replacing ? give_owner(fd, target.status) : temporary_step::ok;
    if (result == temporary_step::ok && !write_content(fd, data, size))
        result = temporary_step::failed;
    if (result == temporary_step::ok && replacing)
        result = give_extended_attributes(target.file.fd, fd);
    if (result == temporary_step::ok)
        result = give_mode(fd, mode, replacing);
    if (result == temporary_step::ok && fsync(fd) != 0)
        result = temporary_step::failed;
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

// Makes a new name in the folder open as `folder` (or not open: one that
// cannot be read) durable. The new file, open as `new_file`, is already on
// disk, so a folder flush that the file system does not support is no
// failure; a folder that cannot be read is flushed through its file system
// instead.
bool flush_folder(const file_guard& folder, int new_file)
{
    if (!folder.is_open())
        return flush_file_system(new_file);
    // EINVAL is what Linux says for a folder that cannot be flushed on its
    // own; some file systems (network and FUSE ones) say EBADF for a fsync
    // of a folder opened read-only, which is the only way to open one.
    return fsync(folder.fd) == 0 || errno == EINVAL || errno == EBADF || not_supported(errno);
}

// Whether the folder open as `folder` allows no removal and no rename of its
// files (chattr +a): a temporary file there could never be removed again.
bool allows_no_removal(const file_guard& folder)
{
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    return folder.is_open() && ioctl(folder.fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags & FS_APPEND_FL) != 0;
#else
    (void)folder;
    return false;
#endif
}

// Makes the missing file `file` directly, in a folder that allows no
// temporary file: created exclusively, written, flushed, and its name
// flushed in `folder`.
rename_outcome create_directly(const char* file, const file_guard& folder, const void* data,
                               std::size_t size)
{
    file_guard created{open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!created.is_open())
        return no_new_file_allowed(errno) || errno == EEXIST ? rename_outcome::cannot_open
                                                              : rename_outcome::cannot_write;
    const bool ok = write_content(created.fd, data, size) && fsync(created.fd) == 0
        && flush_folder(folder, created.fd);
    return close_keeping_first_error(created, ok) ? rename_outcome::replaced
                                                  : rename_outcome::cannot_write;
}

// Renames the written temporary file over `file`, where `target` was, and
// makes the rename durable in `folder`.
rename_outcome move_into_place(temporary_file& temporary, const char* file,
                               const file_guard& folder, old_file& target)
{
    if (rename(temporary.name, file) != 0) {
        // EBUSY: the name is a mount point; EXDEV: it is on another mount.
        const bool name_not_replaceable = errno == EBUSY || errno == EXDEV;
        close_keeping_first_error(temporary.file, false);
        // A temporary file that cannot be removed is a failure to report, not
        // a file to leave behind unmentioned.
        const bool removed = remove_temporary(temporary.name);
        temporary.made = false;
        return target.exists() && name_not_replaceable && removed ? rename_outcome::in_place
                                                                  : rename_outcome::cannot_write;
    }
    temporary.made = false;
    // The old file has left its name: its descriptor has no more use.
    if (target.exists())
        close_keeping_first_error(target.file, true);
    const bool flushed = flush_folder(folder, temporary.file.fd);
    return close_keeping_first_error(temporary.file, flushed) ? rename_outcome::replaced
                                                              : rename_outcome::cannot_write;
}

// Replaces the file at `path`, open (or found missing) as `target`, through
// a temporary file renamed over it.
rename_outcome replace_by_rename(const char* path, old_file& target, const void* data,
                                 std::size_t size)
{
    char file[path_capacity];
    if (target.exists()) {
        if (!S_ISREG(target.status.st_mode)) {
            errno = EINVAL;
            return rename_outcome::cannot_open;
        }
        // Other hard links would keep the old content.
        if (target.status.st_nlink > 1 || !final_name(path, target, file))
            return rename_outcome::in_place;
    } else {
        // A link to nowhere: creating a file where it points is not asked
        // for, and renaming over it would lose the link.
        if (lstat(path, &target.named) == 0) {
            errno = ENOENT;
            return rename_outcome::cannot_open;
        }
        if (!copy_name(path, file))
            return rename_outcome::cannot_open;
    }

    char folder_name[path_capacity];
    temporary_file temporary;
    if (!temporary_name(file, folder_name, temporary.name))
        return rename_outcome::in_place;

    // Opened now, so that a shortage of descriptors fails the run while the
    // old file is still in place. A folder that can be written but not read
    // (EACCES) stays unopened and is flushed through its file system.
    const file_guard folder{open(folder_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder.is_open() && errno != EACCES)
        return rename_outcome::cannot_write;
    if (allows_no_removal(folder))
        return target.exists() ? rename_outcome::in_place
                               : create_directly(file, folder, data, size);

    const temporary_step step = write_temporary(temporary, target, data, size);
    if (step != temporary_step::ok)
        return outcome_of(step);
    return move_into_place(temporary, file, folder, target);
}

// Opens the file at `path` for the replace, without truncating it: that
// proves it writable without touching it. O_NONBLOCK keeps a FIFO in its
// place from hanging the tool. A missing file is fine: it will be created.
bool open_old_file(const char* path, old_file& target)
{
    target.file.fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!target.exists())
        return errno == ENOENT;
    return fstat(target.file.fd, &target.status) == 0 && lstat(path, &target.named) == 0;
}

replace_status replace(const char* path, const void* data, std::size_t size)
{
    old_file target;
    if (!open_old_file(path, target))
        return replace_status::cannot_open;
    const rename_outcome outcome = replace_by_rename(path, target, data, size);
    if (outcome != rename_outcome::in_place)
        return status_of(outcome);
    // The one fallback. Any temporary file is gone by now.
    return target.exists() ? rewrite_in_place(target, data, size) : replace_status::cannot_open;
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
