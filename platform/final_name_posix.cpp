#include "final_name_posix.h"
#include "file_io_posix.h"
#include "shared_folder_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <time.h>
#include <unistd.h>

namespace {

// As many links as Linux follows in one path.
constexpr int most_links = 40;

// Where a directory is opened only to be worked in: O_PATH needs no read
// right on it (a drop box that can be written but not read).
#ifdef O_PATH
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The path still to resolve, and the one it is rebuilt in when a link is
// spliced in: static, as the tools allocate nothing.
char rest[path_capacity];
char rebuilt[path_capacity];

// Reads the target of the link `name` in `at`, whose status is `status`,
// into `target`. Where Linux can, the link is opened itself (O_PATH) and
// read through that descriptor, so that its owner and its target belong to
// one link even while another replaces it.
enum class link_read { read, replaced, failed };

link_read read_link(int at, const char* name, struct stat& status, char (&target)[path_capacity])
{
    ssize_t length = -1;
#ifdef O_PATH
    const file_guard link{openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (!link.is_open() || !status_of(link.fd, status))
        return link_read::failed;
    if (!S_ISLNK(status.st_mode))
        return link_read::replaced;
    length = readlinkat(link.fd, "", target, sizeof target - 1);
#else
    // The status the caller read stands for the link.
    (void)status;
    length = readlinkat(at, name, target, sizeof target - 1);
#endif
    if (length < 0)
        return link_read::failed;
    target[length] = '\0';
    return link_read::read;
}

// Puts the link's `target` in place of the component just looked at, before
// what `rest` still holds after `position`.
bool splice(const char* target, std::size_t position)
{
    const char* after = rest + position;
    const int n =
        std::snprintf(rebuilt, sizeof rebuilt, "%s%s%s", target, *after ? "/" : "", after);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof rebuilt) {
        errno = ENAMETOOLONG;
        return false;
    }
    // No longer than `rebuilt`, which fits.
    (void)std::snprintf(rest, sizeof rest, "%s", rebuilt);
    return true;
}

// Notes the owner of the link with status `link`, followed in the directory
// open as `at`. A link with other hard links in a directory another user
// may write is nobody's: that user could have linked root's own link there.
void note_link_owner(held_file& where, const struct stat& link, int at)
{
    struct stat directory {};
    const bool linked_by_anyone = link.st_nlink > 1
        && (!status_at(at, ".", directory, 0) || others_may_write(at, directory));
    const uid_t owner = linked_by_anyone ? static_cast<uid_t>(-2) : link.st_uid;
    if (owner == geteuid() || owner == 0)
        return;
    if (where.other_link_owner == static_cast<uid_t>(-1))
        where.other_link_owner = owner;
    else if (where.other_link_owner != owner)
        where.other_link_owner = static_cast<uid_t>(-2); // no file has two owners
}

// Whether the links followed to the final file may be trusted: none was
// another user's, or that user owns the file.
bool links_trusted(const held_file& where)
{
    return where.other_link_owner == static_cast<uid_t>(-1)
        || where.other_link_owner == where.found.st_uid;
}

// Makes the final directory, `reached` (none: the current one), one that
// serves `use`: for a replace, open for reading where it can be, so that it
// can be flushed and listed.
void hold_final_directory(file_guard& reached, directory_use use, held_file& where)
{
    if (use == directory_use::open_in) {
        where.directory.fd = reached.release();
        return;
    }
    const int at = reached.is_open() ? reached.fd : AT_FDCWD;
    where.directory.fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    where.listable = where.directory.is_open();
    if (where.listable)
        return;
#ifdef O_PATH
    if (!reached.is_open())
        reached.fd = openat(AT_FDCWD, ".", directory_flags);
#endif
    where.directory.fd = reached.release();
}

} // namespace

resolution resolve_final_name(const char* path, directory_use use, held_file& where)
{
    if (!copy_name(path, rest))
        return resolution::refused;
    file_guard reached; // none: the current directory
    int links = 0;
    std::size_t position = 0;
    for (;;) {
        if (rest[position] == '/') {
            file_guard root{open("/", directory_flags)};
            if (!root.is_open())
                return resolution::refused;
            if (reached.is_open())
                ::close(reached.release());
            reached.fd = root.release();
            while (rest[position] == '/')
                ++position;
        }
        char component[file_name_capacity];
        const std::size_t component_at = position;
        std::size_t length = 0;
        while (rest[position + length] != '\0' && rest[position + length] != '/')
            ++length;
        if (length >= sizeof component) {
            errno = ENAMETOOLONG;
            return resolution::refused;
        }
        std::memcpy(component, rest + position, length);
        component[length] = '\0';
        position += length;
        while (rest[position] == '/')
            ++position;
        const bool last = rest[position] == '\0';
        if (length == 0) {
            errno = ENOENT;
            return resolution::refused;
        }
        const int at = reached.is_open() ? reached.fd : AT_FDCWD;
        struct stat status {};
        if (!status_at(at, component, status, AT_SYMLINK_NOFOLLOW)) {
            if (errno != ENOENT || !last)
                return resolution::refused;
            std::memcpy(where.name, component, length + 1);
            hold_final_directory(reached, use, where);
            return links > 0 ? resolution::dangling : resolution::missing;
        }
        if (S_ISLNK(status.st_mode)) {
            char target[path_capacity];
            if (++links > most_links) {
                errno = ELOOP;
                return resolution::refused;
            }
            const link_read read = read_link(at, component, status, target);
            if (read == link_read::failed)
                return resolution::refused;
            if (read == link_read::replaced) {
                position = component_at; // looked at again
                continue;
            }
            note_link_owner(where, status, at);
            if (!splice(target, position))
                return resolution::refused;
            position = 0;
            continue;
        }
        if (last) {
            std::memcpy(where.name, component, length + 1);
            where.found = status;
            if (!links_trusted(where)) {
                errno = EACCES;
                return resolution::refused;
            }
            hold_final_directory(reached, use, where);
            return resolution::found;
        }
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return resolution::refused;
        }
        file_guard next{openat(at, component, directory_flags)};
        struct stat opened {};
        if (!next.is_open() || !status_of(next.fd, opened))
            return resolution::refused;
        if (!same_file(opened, status)) {
            errno = EAGAIN;
            return resolution::refused;
        }
        if (reached.is_open())
            ::close(reached.release());
        reached.fd = next.release();
    }
}

int open_at_without_waiting(int at, const char* name, int flags)
{
    const int wanted = flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    // A lease is broken by the first refused open, and the holder has the
    // lease-break time to let go; only a regular file is waited for.
    return open_waiting_out_leases([&] { return openat(at, name, wanted); },
                                   [&] {
                                       struct stat status {};
                                       return status_at(at, name, status, AT_SYMLINK_NOFOLLOW)
                                           && S_ISREG(status.st_mode);
                                   });
}

void pause_for_lease_break()
{
    const timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
}
