#include "replace_file.h"
#include "extended_attributes_posix.h"
#include "mount_table_posix.h"
#include "open_posix.h"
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
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <dirent.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

// The POSIX replace. Its shape is the Windows one's (replace_file_win32.cpp):
// the same helpers, under the same names, in the same order, and one place
// that falls back to the in-place rewrite.
//
// The temporary file is ".NAME.XXXXXX" beside the file, the X's random,
// created with O_CREAT | O_EXCL | O_NOFOLLOW (no existing file or link is
// followed), with NAME cut at a UTF-8 character's start where the whole
// would be longer than a name may be. It is created with mode 0666 where
// there is no old file, so that the kernel applies the umask or the
// folder's default ACL exactly as for a plain open(O_CREAT, 0666); over an
// old file it is created 0600 and given the old file's mode at the end.
// The folder is opened before anything changes, so that too few file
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

// Flushes the file open as `fd` to the disk itself. On macOS fsync leaves
// the data in the drive's cache; F_FULLFSYNC, where the file system takes
// it, flushes that too.
bool flush_to_disk(int fd)
{
#ifdef F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return fsync(fd) == 0;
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
// itself is gone; ENAMETOOLONG: it takes shorter names than this one;
// ENOSPC or EDQUOT on a create: no inode left, or none in the quota;
// ENOKEY: an encrypted folder whose key is not loaded).
bool no_new_file_allowed(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT
        || error == ENAMETOOLONG || error == ENOSPC || error == EDQUOT
#ifdef ENOKEY
        || error == ENOKEY
#endif
        ;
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

// Where the name in `file` starts, after its folder.
std::size_t name_start(const char* file)
{
    const char* slash = std::strrchr(file, '/');
    return slash ? static_cast<std::size_t>(slash - file) + 1 : 0;
}

// Sets `folder` to the folder that holds `file` ("." when it names none).
// False (ENAMETOOLONG) where it does not fit.
bool folder_of(const char* file, char (&folder)[path_capacity])
{
    const int folder_length = static_cast<int>(name_start(file));
    const int f = folder_length > 0
        ? std::snprintf(folder, sizeof folder, "%.*s", folder_length, file)
        : std::snprintf(folder, sizeof folder, ".");
    if (f >= 0 && static_cast<std::size_t>(f) < sizeof folder)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

// Sets `folder` to the folder that holds `file` and `temporary` to the
// pattern of a temporary file beside it. Returns false (ENAMETOOLONG) when
// either would not fit.
bool temporary_name(const char* file, char (&folder)[path_capacity],
                    char (&temporary)[path_capacity])
{
    const int folder_length = static_cast<int>(name_start(file));
    const char* base = file + folder_length;
    const int t = std::snprintf(temporary, sizeof temporary, "%.*s.%.*s.XXXXXX",
                                folder_length, file, kept_name_length(base), base);
    if (!folder_of(file, folder))
        return false;
    if (t < 0 || static_cast<std::size_t>(t) >= sizeof temporary) {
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
    bool found = false;

    bool exists() const { return found; }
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

// Whether `a` and `b` are the same name to a file system that ignores the
// case of ASCII letters.
bool same_but_for_case(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        if (lower(*a) != lower(*b))
            return false;
    }
    return *a == *b;
}

// Where the folder ignores case (exFAT, an ext4 folder with casefold), sets
// the name in `file` to the one the folder itself holds for the file with
// status `old`, so that a rename onto it keeps its case: LEVEL1.PLN stays
// LEVEL1.PLN. The name is the folder's entry that is the file (the same
// inode), or, where the file system gives each name its own inode number
// (FUSE), the one entry that differs from the name given only in case,
// since the folder lists no name as given. A folder that cannot be listed,
// or that lists the name as given, leaves `file` as it is.
void use_name_as_listed(char (&file)[path_capacity], const struct stat& old)
{
#ifdef __linux__
    const std::size_t base_at = name_start(file);
    char folder_name[path_capacity];
    if (!folder_of(file, folder_name))
        return;
    const file_guard folder{open(folder_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder.is_open())
        return;
    // Static: the tools allocate nothing.
    alignas(dirent64) static char entries[32768];
    static char same_file[NAME_MAX + 1];
    static char only_other_case[NAME_MAX + 1];
    same_file[0] = '\0';
    only_other_case[0] = '\0';
    int other_cases = 0;
    for (ssize_t got; (got = getdents64(folder.fd, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, file + base_at) == 0)
                return;
            if (!same_but_for_case(name, file + base_at) || std::strlen(name) > NAME_MAX)
                continue;
            ++other_cases;
            std::memcpy(only_other_case, name, std::strlen(name) + 1);
            struct stat listed {};
            if (fstatat(folder.fd, name, &listed, AT_SYMLINK_NOFOLLOW) == 0
                && listed.st_dev == old.st_dev && listed.st_ino == old.st_ino)
                std::memcpy(same_file, name, std::strlen(name) + 1);
        }
    }
    const char* listed = same_file[0] ? same_file : other_cases == 1 ? only_other_case : "";
    if (*listed && base_at + std::strlen(listed) < sizeof file)
        std::memcpy(file + base_at, listed, std::strlen(listed) + 1);
#else
    (void)file;
    (void)old;
#endif
}

// What kind of mount holds files of the device `device`, found in
// /proc/self/mountinfo. FAT folder entries carry a short 8.3 name beside
// the long one, which DOS programs look files up by, and a rename (through
// fusefat, say) makes a new one that no longer answers to the old name: a
// FAT file, which has no links, owner or ACL to lose, is rewritten in place.
// So is a file in an archive mount, whose renames report success but keep
// the old content (see mount_table_posix.h).
mount_kind mount_kind_of(dev_t device)
{
#ifdef __linux__
    const file_guard mounts{open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
    if (!mounts.is_open())
        return mount_kind::other;
    static char text[65536];
    std::size_t kept = 0;
    for (;;) {
        const ssize_t got = read(mounts.fd, text + kept, sizeof text - 1 - kept);
        if (got <= 0)
            return mount_kind::other;
        kept += static_cast<std::size_t>(got);
        text[kept] = '\0';
        char* line = text;
        for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            const mount_kind kind = kind_of_mount(line, major(device), minor(device));
            if (kind != mount_kind::other)
                return kind;
        }
        // The line not yet whole moves to the front.
        kept = std::strlen(line);
        std::memmove(text, line, kept);
        if (kept == sizeof text - 1)
            return mount_kind::other;
    }
#else
    (void)device;
    return mount_kind::other;
#endif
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

// Cuts the file open as `fd` to `size` bytes, where it is longer. A file
// already that long is left alone: fusefat refuses a cut that changes
// nothing.
bool cut_to(int fd, std::size_t size)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return false;
    return now.st_size == static_cast<off_t>(size) || ftruncate(fd, static_cast<off_t>(size)) == 0;
}

replace_status rewrite_in_place(old_file& target, const void* data, std::size_t size)
{
    // The new bytes go in before anything is cut, so a failure part way
    // never leaves the file shorter than its new content.
    const int fd = target.file.fd;
    const bool ok = write_content(fd, data, size) && cut_to(fd, size)
        && restore_mode(fd, target.status.st_mode & 07777) && flush_to_disk(fd);
    return close_keeping_first_error(target.file, ok) ? replace_status::replaced
                                                      : replace_status::cannot_write;
}

// The temporary file that a signal handler must remove before the process
// ends (see replace_file): a copy of its name, and whether it exists.
char temporary_to_remove[path_capacity];
volatile sig_atomic_t temporary_exists = 0;

// The temporary file: its name, and the file while it is open. It is removed
// on every way out, unless it has been renamed into place; SIGINT, SIGTERM
// and SIGHUP remove it too.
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
        set_made(false);
    }
    // Whether the file exists under `name`, for this guard and for the
    // signal handlers.
    void set_made(bool now)
    {
        if (now)
            std::memcpy(temporary_to_remove, name, sizeof name);
        temporary_exists = now ? 1 : 0;
        made = now;
    }
};

// Fills the pattern's trailing X's with random letters and digits.
void fill_in_random_name(char* pattern)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    bool drawn = false;
#ifdef __linux__
    drawn = getrandom(random, sizeof random, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof random);
#endif
    if (!drawn) {
        // No kernel source to hand: the clock and the process stir a name
        // that O_EXCL makes safe anyway.
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mixed = static_cast<unsigned long>(now.tv_nsec) * 2654435761u
            ^ static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(now.tv_sec);
        for (unsigned char& r : random) {
            r = static_cast<unsigned char>(mixed);
            mixed = mixed * 6364136223846793005u + 1442695040888963407u;
        }
    }
    char* x = pattern + std::strlen(pattern) - sizeof random;
    for (const unsigned char r : random)
        *x++ = letters[r % (sizeof letters - 1)];
}

// Creates the temporary file exclusively, with `mode`, under a fresh random
// name in place of its pattern's X's.
bool create_temporary(temporary_file& temporary, mode_t mode)
{
    char pattern[path_capacity];
    std::memcpy(pattern, temporary.name, sizeof pattern);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::memcpy(temporary.name, pattern, sizeof pattern);
        fill_in_random_name(temporary.name);
        temporary.file.fd =
            open(temporary.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (temporary.file.is_open()) {
            temporary.set_made(true);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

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

// The step that reading or copying extended attributes comes to: one that
// cannot be given is kept by a rewrite in place; an I/O error is a failure.
temporary_step step_of(attributes_copy result)
{
    switch (result) {
    case attributes_copy::copied:
    case attributes_copy::none_here:
        return temporary_step::ok;
    case attributes_copy::not_kept:
        return temporary_step::attributes_not_kept;
    case attributes_copy::failed:
        break;
    }
    return temporary_step::failed;
}

// Gives the temporary file `fd` the old file's permission bits `mode` where
// they differ from what it has.
temporary_step give_mode(int fd, mode_t mode)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return temporary_step::failed;
    if ((now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 || not_supported(errno))
        return temporary_step::ok;
    // Refused: a mode that cannot be given is kept by a rewrite in place.
    return errno == EPERM ? temporary_step::attributes_not_kept : temporary_step::failed;
}

// Creates `temporary` from its pattern, gives it the content and what the
// old file `target` carries (when there is one), and flushes it to disk. A
// new file's mode is what the kernel gives it.
//
// What the old file carries is read first: an I/O error there (a network
// share's client that fails) fails the call before anything is made. The
// order of the rest matters. A change of owner clears set-id bits and file
// capabilities; a write clears them too (the capabilities always, the bits
// for a process without CAP_FSETID); an ACL sets the group bits from its
// mask. So: owner, content, extended attributes, mode.
temporary_step write_temporary(temporary_file& temporary, const old_file& target,
                               const void* data, std::size_t size)
{
    const bool replacing = target.exists();
    attribute_names names;
    const attributes_copy listed =
        replacing ? read_attribute_names(target.file.fd, names) : attributes_copy::none_here;
    if (step_of(listed) != temporary_step::ok)
        return step_of(listed);
    if (!create_temporary(temporary, replacing ? 0600 : 0666))
        return no_new_file_allowed(errno) ? temporary_step::not_creatable
                                          : temporary_step::failed;
    const int fd = temporary.file.fd;
    temporary_step result = replacing ? give_owner(fd, target.status) : temporary_step::ok;
    if (result == temporary_step::ok && !write_content(fd, data, size))
        result = temporary_step::failed;
    if (result == temporary_step::ok && listed == attributes_copy::copied)
        result = step_of(copy_extended_attributes(target.file.fd, names, fd));
    if (result == temporary_step::ok && replacing)
        result = give_mode(fd, target.status.st_mode & 07777);
    if (result == temporary_step::ok && !flush_to_disk(fd))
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

// Whether the folder `name`, open as `folder` where it can be read, allows
// no removal and no rename of its files (chattr +a): a temporary file there
// could never be removed again. statx tells without read rights on the
// folder; the flags' ioctl needs it open.
bool allows_no_removal(const char* name, const file_guard& folder)
{
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx status {};
    if (statx(AT_FDCWD, name, 0, 0, &status) == 0
        && (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
        return (status.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
    (void)name;
#endif
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    return folder.is_open() && ioctl(folder.fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags & FS_APPEND_FL) != 0;
#else
    (void)folder;
    return false;
#endif
}

// Reads the number in the file `path` (a /proc setting) into `value`.
bool read_number(const char* path, unsigned long& value)
{
    char text[32] = {};
    const file_guard file{open(path, O_RDONLY | O_CLOEXEC)};
    if (!file.is_open() || read(file.fd, text, sizeof text - 1) <= 0)
        return false;
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return end != text;
}

// Whether the tool runs in a user namespace other than the first: its uid
// map then maps less than every id onto itself.
bool in_a_user_namespace()
{
    char map[64] = {};
    const file_guard file{open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC)};
    if (!file.is_open() || read(file.fd, map, sizeof map - 1) <= 0)
        return false;
    unsigned long inside = 1;
    unsigned long outside = 1;
    unsigned long count = 0;
    return std::sscanf(map, "%lu %lu %lu", &inside, &outside, &count) != 3 || inside != 0
        || outside != 0 || count != 4294967295ul;
}

// Whether the old file's owner or group shows as the kernel's overflow id
// in a user namespace that cannot map the real one (a rootless container):
// then the real owner can be neither known nor given to a new file, and
// only a rewrite in place keeps it.
bool owner_unknown_here(const struct stat& old)
{
#ifdef __linux__
    unsigned long overflow_uid = 65534;
    unsigned long overflow_gid = 65534;
    read_number("/proc/sys/kernel/overflowuid", overflow_uid);
    read_number("/proc/sys/kernel/overflowgid", overflow_gid);
    return (old.st_uid == overflow_uid || old.st_gid == overflow_gid) && in_a_user_namespace();
#else
    (void)old;
    return false;
#endif
}

// Whether the folder `name` is in an archive mount, whose renames keep a new
// file under the name it was made with.
bool renames_lose_content(const char* name)
{
    struct stat folder {};
    return stat(name, &folder) == 0 && mount_kind_of(folder.st_dev) == mount_kind::archive;
}

// Makes the missing file `file` directly, in a folder that allows no
// temporary file or renames none: created exclusively, written, flushed, and
// its name flushed in `folder`.
rename_outcome create_directly(const char* file, const file_guard& folder, const void* data,
                               std::size_t size)
{
    file_guard created{open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!created.is_open())
        return no_new_file_allowed(errno) || errno == EEXIST ? rename_outcome::cannot_open
                                                              : rename_outcome::cannot_write;
    const bool ok = write_content(created.fd, data, size) && flush_to_disk(created.fd)
        && flush_folder(folder, created.fd);
    return close_keeping_first_error(created, ok) ? rename_outcome::replaced
                                                  : rename_outcome::cannot_write;
}

// Opens the file now at `file` again as `target`'s, to be rewritten in
// place.
bool open_again(const char* file, old_file& target)
{
    target.file.fd = open_without_waiting_on_a_fifo(file, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return target.file.is_open();
}

// Opens the old file `target` again as `file`, for a rewrite in place after
// a refused rename; false where `file` no longer names it.
bool reopen(const char* file, old_file& target)
{
    struct stat now {};
    if (open_again(file, target) && fstat(target.file.fd, &now) == 0
        && now.st_dev == target.status.st_dev && now.st_ino == target.status.st_ino)
        return true;
    if (target.file.is_open())
        close_keeping_first_error(target.file, false);
    return false;
}

// What the check after a rename knows of the temporary file as written.
struct written_file {
    struct stat status {};
    // Whether its file system keeps a file's inode number across a rename,
    // so that the number tells the file; a FUSE file system may not (it can
    // number names rather than files), and the content tells instead.
    bool numbered = true;
};

// Takes down what `fd`, the written temporary file, is.
bool note_written(int fd, written_file& written)
{
#ifdef __linux__
    constexpr decltype(statfs::f_type) fuse_magic = 0x65735546;
    struct statfs file_system {};
    written.numbered = fstatfs(fd, &file_system) == 0 && file_system.f_type != fuse_magic;
#endif
    return fstat(fd, &written.status) == 0;
}

// Sets `same` to whether the file open as `fd` holds exactly the `size`
// bytes at `data`. False where it cannot be read.
bool read_back(int fd, const void* data, std::size_t size, bool& same)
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
        if (length == 0 || length > size - offset
            || std::memcmp(chunk, expected + offset, length) != 0) {
            same = length == 0 && offset == size;
            return true;
        }
        offset += length;
    }
}

// After a rename that reported success, sets `carried` to whether `file`
// now holds the new file: the same file as `written` where inode numbers
// tell, else the same content; a missing name holds nothing. A folder that
// cannot be read is flushed through its file system, by the name opened
// again. False where the name cannot be checked or the flush fails.
bool check_and_flush(const char* file, const file_guard& folder, const written_file& written,
                     const void* data, std::size_t size, bool& carried)
{
    struct stat now {};
    carried = false;
    if (written.numbered && folder.is_open()) {
        if (lstat(file, &now) != 0)
            return errno == ENOENT;
        carried = now.st_dev == written.status.st_dev && now.st_ino == written.status.st_ino;
        return !carried || flush_folder(folder, -1);
    }
    file_guard named{open_without_waiting_on_a_fifo(file, O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    if (!named.is_open())
        return errno == ENOENT;
    if (fstat(named.fd, &now) != 0)
        return false;
    if (written.numbered)
        carried = now.st_dev == written.status.st_dev && now.st_ino == written.status.st_ino;
    else if (!read_back(named.fd, data, size, carried))
        return false;
    const bool flushed = !carried || flush_folder(folder, named.fd);
    return close_keeping_first_error(named, flushed);
}

// Where the file system did not carry out a rename that it reported (the
// name still holds the old content, or nothing): the temporary file goes,
// if it is still there, and the old file is rewritten in place, or a
// missing one made directly.
rename_outcome write_after_uncarried_rename(temporary_file& temporary, const char* file,
                                            const file_guard& folder, old_file& target,
                                            const void* data, std::size_t size)
{
    const bool gone = unlink(temporary.name) == 0 || errno == ENOENT;
    temporary.set_made(!gone);
    if (!gone)
        return rename_outcome::cannot_write;
    if (!target.exists())
        return create_directly(file, folder, data, size);
    return open_again(file, target) ? rename_outcome::in_place : rename_outcome::cannot_write;
}

// Where a rename of the temporary file over `file` was refused. While the
// name still holds the old file (or, for a missing one, nothing of this
// call's), the temporary file goes: then a name that is a mount point
// (EBUSY), on another mount (EXDEV), or held open by another client of a
// network share that will not replace it (EEXIST, from smbnetfs) leaves the
// file to rewrite in place.
// A file system that took the old file away first (smbnetfs unlinks the
// name before its rename) has left the temporary file as the one copy: the
// rename is tried once more, and where that fails too the temporary file is
// kept. True where the second rename took.
bool renamed_after_refusal(temporary_file& temporary, const char* file, old_file& target,
                           rename_outcome& outcome)
{
    const int cause = errno;
    struct stat now {};
    const bool old_lost = target.exists() && lstat(file, &now) != 0;
    if (old_lost && rename(temporary.name, file) == 0)
        return true;
    bool removed = false;
    if (!old_lost)
        removed = remove_temporary(temporary.name);
    // A temporary file that cannot be removed is a failure to report, not a
    // file to leave behind unmentioned; the one copy left is kept.
    temporary.set_made(false);
    errno = cause;
    const bool name_not_replaceable = cause == EBUSY || cause == EXDEV || cause == EEXIST;
    outcome = target.exists() && name_not_replaceable && removed && reopen(file, target)
        ? rename_outcome::in_place
        : rename_outcome::cannot_write;
    return false;
}

// Renames the written temporary file over `file`, where `target` was, checks
// that the name now holds it, and makes the rename durable in `folder`.
rename_outcome move_into_place(temporary_file& temporary, const char* file,
                               const file_guard& folder, old_file& target, const void* data,
                               std::size_t size)
{
    // Both files are closed before the rename: exfat-fuse cannot rename over
    // a file that is held open under another case of its name, and smbnetfs
    // cannot rename a file that is open.
    if (target.exists())
        close_keeping_first_error(target.file, true);
    written_file written;
    const bool noted = note_written(temporary.file.fd, written);
    if (!close_keeping_first_error(temporary.file, noted))
        return rename_outcome::cannot_write;
    rename_outcome refused = rename_outcome::cannot_write;
    if (rename(temporary.name, file) != 0 && !renamed_after_refusal(temporary, file, target, refused))
        return refused;
    temporary.set_made(false);
    bool carried = true;
    if (!check_and_flush(file, folder, written, data, size, carried))
        return rename_outcome::cannot_write;
    return carried ? rename_outcome::replaced
                   : write_after_uncarried_rename(temporary, file, folder, target, data, size);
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
        // Other hard links would keep the old content, an owner that cannot
        // be known here cannot be given to a new file, a FAT file's short
        // name would not answer to it any more, and an archive would keep
        // the old content.
        if (target.status.st_nlink > 1 || owner_unknown_here(target.status)
            || mount_kind_of(target.status.st_dev) != mount_kind::other
            || !final_name(path, target, file))
            return rename_outcome::in_place;
        use_name_as_listed(file, target.status);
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
    if (allows_no_removal(folder_name, folder)
        || (!target.exists() && renames_lose_content(folder_name)))
        return target.exists() ? rename_outcome::in_place
                               : create_directly(file, folder, data, size);

    const temporary_step step = write_temporary(temporary, target, data, size);
    if (step != temporary_step::ok)
        return outcome_of(step);
    return move_into_place(temporary, file, folder, target, data, size);
}

// Opens the file at `path` for the replace, without truncating it: that
// proves it writable without touching it. A FIFO in its place does not hang
// the tool, and another process's lease is waited out, as a plain open
// does. A missing file is fine: it will be created.
bool open_old_file(const char* path, old_file& target)
{
    target.file.fd = open_without_waiting_on_a_fifo(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    target.found = target.file.is_open();
    if (!target.exists())
        return errno == ENOENT;
    return fstat(target.file.fd, &target.status) == 0 && lstat(path, &target.named) == 0;
}

replace_status replace(const char* path, const void* data, std::size_t size)
{
    old_file target;
    if (!open_old_file(path, target))
        return target.exists() ? replace_status::cannot_write : replace_status::cannot_open;
    const rename_outcome outcome = replace_by_rename(path, target, data, size);
    if (outcome != rename_outcome::in_place)
        return status_of(outcome);
    // The one fallback. Any temporary file is gone by now.
    return target.exists() ? rewrite_in_place(target, data, size) : replace_status::cannot_open;
}

} // namespace

namespace {

// The signals that end the tool while it replaces a file: Ctrl-C, a
// terminal's hang-up, kill's default.
constexpr int ending_signals[] = {SIGINT, SIGHUP, SIGTERM};
constexpr std::size_t ending_count = sizeof ending_signals / sizeof ending_signals[0];

extern "C" void remove_temporary_and_end(int signal_number)
{
    // SA_RESETHAND has put the default action back: the raise ends the
    // process as the signal asks, with its status.
    if (temporary_exists)
        unlink(temporary_to_remove);
    (void)raise(signal_number);
}

// The process's signal actions while a file is replaced: SIGXFSZ ignored,
// so that a file-size limit fails a write (EFBIG) and the failure is said;
// SIGINT, SIGHUP and SIGTERM (where not ignored) removing the temporary
// file before they end the process. The old actions come back with it.
class replace_signals {
public:
    replace_signals()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ignoring_ = sigaction(SIGXFSZ, &ignore, &previous_size_action_) == 0;
        struct sigaction remove {};
        remove.sa_handler = remove_temporary_and_end;
        remove.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&remove.sa_mask);
        for (const int s : ending_signals)
            sigaddset(&remove.sa_mask, s);
        for (std::size_t i = 0; i < ending_count; ++i) {
            installed_[i] = sigaction(ending_signals[i], nullptr, &previous_[i]) == 0
                && previous_[i].sa_handler != SIG_IGN
                && sigaction(ending_signals[i], &remove, nullptr) == 0;
        }
    }
    ~replace_signals()
    {
        const int saved = errno;
        for (std::size_t i = 0; i < ending_count; ++i)
            if (installed_[i])
                sigaction(ending_signals[i], &previous_[i], nullptr);
        if (ignoring_)
            sigaction(SIGXFSZ, &previous_size_action_, nullptr);
        errno = saved;
    }
    replace_signals(const replace_signals&) = delete;
    replace_signals& operator=(const replace_signals&) = delete;

private:
    bool ignoring_ = false;
    struct sigaction previous_size_action_ {};
    bool installed_[ending_count] = {};
    struct sigaction previous_[ending_count] = {};
};

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    const replace_signals signals;
    return replace(path, data, size);
}
