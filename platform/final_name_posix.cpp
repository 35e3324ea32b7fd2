#include "final_name_posix.h"
#include "file_io_posix.h"
#include "shared_folder_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <time.h>
#include <unistd.h>

// The resolution of a path one component at a time, never letting the
// kernel follow a link (final_name_posix.h), and the opens that wait out
// another process's lease.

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

// One component of the path still to resolve.
struct component {
    char name[file_name_capacity] = {};
    std::size_t at = 0; // where it starts in `rest`
    bool last = false;
};

// Takes the next component of `rest` from `position` into `next`, moving
// `position` past it and the slashes after it; a path that starts with a
// slash starts again at the root directory, held in `reached`.
bool take_component(std::size_t& position, file_guard& reached, component& next)
{
    if (rest[position] == '/') {
        const int root = open("/", directory_flags);
        if (root < 0)
            return false;
        reached.reset(root);
        while (rest[position] == '/')
            ++position;
    }
    next.at = position;
    std::size_t length = 0;
    while (rest[position + length] != '\0' && rest[position + length] != '/')
        ++length;
    if (length == 0 || length >= sizeof next.name) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    std::memcpy(next.name, rest + position, length);
    next.name[length] = '\0';
    position += length;
    while (rest[position] == '/')
        ++position;
    next.last = rest[position] == '\0';
    return true;
}

// Follows the link `next`, with status `status`, in the directory `at`,
// the `links`th of the path: its target takes its place in `rest`, and
// `position` moves to where resolving goes on. A link replaced meanwhile
// by something else is looked at again.
bool follow_link(int at, const component& next, struct stat& status, int links, held_file& where,
                 std::size_t& position)
{
    if (links > most_links) {
        errno = ELOOP;
        return false;
    }
    char target[path_capacity];
    const link_read read = read_link(at, next.name, status, target);
    if (read == link_read::failed)
        return false;
    if (read == link_read::replaced) {
        position = next.at;
        return true;
    }
    note_link_owner(where, status, at);
    if (!splice(target, position))
        return false;
    position = 0;
    return true;
}

// Opens the directory `name` in `at`, which the look found with status
// `status`, and holds it in `reached` instead: it must be the directory
// found.
bool enter_directory(int at, const char* name, const struct stat& status, file_guard& reached)
{
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    file_guard next{openat(at, name, directory_flags)};
    struct stat opened {};
    if (!next.is_open() || !status_of(next.fd, opened))
        return false;
    if (!same_file(opened, status)) {
        errno = ESTALE;
        return false;
    }
    reached.reset(next.release());
    return true;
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
        component next;
        if (!take_component(position, reached, next))
            return resolution::refused;
        const int at = reached.is_open() ? reached.fd : AT_FDCWD;
        struct stat status {};
        if (!status_at(at, next.name, status, AT_SYMLINK_NOFOLLOW)) {
            if (errno != ENOENT || !next.last)
                return resolution::refused;
            std::memcpy(where.name, next.name, sizeof where.name);
            hold_final_directory(reached, use, where);
            return links > 0 ? resolution::dangling : resolution::missing;
        }
        if (S_ISLNK(status.st_mode)) {
            if (!follow_link(at, next, status, ++links, where, position))
                return resolution::refused;
            continue;
        }
        if (next.last) {
            std::memcpy(where.name, next.name, sizeof where.name);
            where.found = status;
            if (!links_trusted(where)) {
                errno = EACCES;
                return resolution::refused;
            }
            hold_final_directory(reached, use, where);
            return resolution::found;
        }
        if (!enter_directory(at, next.name, status, reached))
            return resolution::refused;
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
