#include "held_file_posix.h"
#include "file_io_posix.h"
#include "file_probes_posix.h"
#include "shared_folder_posix.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// The held file: found once by the resolution (final_name_posix.h), opened
// once, opened again only through its own descriptor where the system can,
// and asked of everything found under its name later: is this the held
// file? What its file system and directory are is learnt once, here.

namespace {

// Whether a failed open says the process has no descriptor left: a
// failure to write, with the old file in place, not a file refused.
held_open refusal_for(int error)
{
    return error == EMFILE || error == ENFILE ? held_open::failed : held_open::refused;
}

// Whether `fd`, with status `now`, just opened for writing, is the file
// held (or the one the look found) copied up by that open to a new inode
// (overlayfs): the name holds it now, with the bytes read where they were
// read, else with the owner and mode the look found.
bool is_copy_up(const held_file& file, int fd, const struct stat& now)
{
    struct stat named {};
    bool same = false;
    return probe_file_system(fd, nullptr).copies_up
        && status_at(file.at(), file.name, named, AT_SYMLINK_NOFOLLOW) && same_file(named, now)
        && (file.first_known
                ? holds_first_bytes(file, fd, same) && same
                : named.st_uid == file.found.st_uid && named.st_mode == file.found.st_mode);
}

// Takes `fd`, just opened under the name the look found, as the held file,
// where it is that file. A failure closes it.
held_open adopt(held_file& file, int fd, bool writable)
{
    file.file.reset(fd);
    file.exists = true;
    file.writable = writable;
    file.path_only = false;
    if (!status_of(fd, file.status))
        return held_open::failed;
    if (same_file(file.status, file.found) || (writable && is_copy_up(file, fd, file.status)))
        return held_open::opened;
    // Another file took the name between the look and the open.
    file.file.reset();
    file.exists = false;
    errno = ESTALE;
    return held_open::refused;
}

// Reads the held file's first bytes, where it is open for reading and its
// file system's inode numbers do not tell it.
void keep_first_bytes(held_file& file)
{
    file.first_known =
        read_at_start(file.file.fd, file.first_bytes, held_bytes_capacity, file.first_count);
}

// Whether `fd`, with status `now`, opened again for writing, is the held
// file: through the held descriptor, the same inode; by name, a file the
// held file's rule takes for it (the held file stays open, so where inode
// numbers tell, no other file has its number), holding its bytes where
// they were kept and numbers do not tell.
bool reopened_held_file(const held_file& file, int fd, const struct stat& now,
                        bool through_descriptor)
{
    if (through_descriptor)
        return same_file(now, file.status);
    bool same = true;
    return is_held_file(file, now)
        && (file.file_system.numbers_files || !file.first_known
            || (holds_first_bytes(file, fd, same) && same));
}

// Opens the held file again with `flags` through its descriptor, waiting
// out another's lease as an open by name does.
int reopen_waiting_out_leases(const held_file& file, int flags)
{
    return open_waiting_out_leases([&] { return reopen_held(file.file.fd, flags | O_NONBLOCK); },
                                   [] { return true; });
}

// Drops O_NONBLOCK from the open file `fd`, the one status flag the opens
// here set: reads and writes then wait as usual.
bool blocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

// What the held directory finds under `name` with the case of every ASCII
// letter swapped.
enum class swapped_case {
    nothing,   // no such name: the directory tells case apart, and `name` is as stored
    held_file, // the held file: the directory ignores case
    other,     // another file, no letter to swap, or the look failed
};

swapped_case look_in_swapped_case(const held_file& target)
{
    char swapped[file_name_capacity] = {};
    if (!swap_ascii_case(target.name, swapped, sizeof swapped))
        return swapped_case::other;
    struct stat found {};
    if (!status_at(target.at(), swapped, found, AT_SYMLINK_NOFOLLOW))
        return errno == ENOENT ? swapped_case::nothing : swapped_case::other;
    return same_file(found, target.status) ? swapped_case::held_file : swapped_case::other;
}

// Chooses the name the rename replaces: where the directory may ignore
// case, the spelling it lists, unless one look shows that it tells case
// apart (then the name as found is the stored one, and no listing, which
// grows with the directory, is read).
void choose_listed_name(held_file& target)
{
    std::memcpy(target.listed, target.name, sizeof target.listed);
    const bool may_ignore_case = target.exists && target.listable
        && (target.file_system.may_ignore_case || target.folder.ignores_case);
    const swapped_case swapped = may_ignore_case || target.dos_attributes_known
        ? look_in_swapped_case(target)
        : swapped_case::other;
    if (may_ignore_case && swapped != swapped_case::nothing)
        use_name_as_listed(target.at(), target.listed, sizeof target.listed, target.status);
    // lowntfs-3g's ignore_case shows no one the stored case, and a rename
    // stores the case of the name it is passed (Attributes/NtfsDisks,
    // *_through_lowntfs_3g).
    if (target.dos_attributes_known && swapped == swapped_case::held_file)
        target.file_system.renames_alter_names = true;
}

} // namespace

bool is_held_file(const held_file& file, const struct stat& now)
{
    if (!file.exists || !S_ISREG(now.st_mode))
        return false;
    return file.file_system.numbers_files ? same_file(now, file.status)
                                          : now.st_dev == file.status.st_dev;
}

name_look look_at_name(const held_file& file, const char* name, struct stat& now)
{
    if (!status_at(file.at(), name, now, AT_SYMLINK_NOFOLLOW))
        return errno == ENOENT ? name_look::nothing : name_look::failed;
    return is_held_file(file, now) ? name_look::held_file : name_look::other;
}

held_open hold_for_reading(const char* path, directory_use use, fifo fifos, held_file& file)
{
    const resolution found = resolve_final_name(path, use, file);
    if (found != resolution::found) {
        if (found == resolution::dangling)
            errno = ENOENT;
        return refusal_for(errno);
    }
    const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    const int fd = fifos == fifo::waits_for_writer
        ? openat(file.at(), file.name, flags | O_NOFOLLOW)
        : open_at_without_waiting(file.at(), file.name, flags);
    if (fd < 0)
        return refusal_for(errno);
    const held_open opened = adopt(file, fd, false);
    if (opened != held_open::opened)
        return opened;
    if (fifos == fifo::refused && S_ISFIFO(file.status.st_mode)) {
        file.file.reset();
        file.exists = false;
        errno = EINVAL;
        return held_open::refused;
    }
    if (fifos == fifo::refused && !blocking(fd))
        return held_open::failed;
    if (!other_links_trusted(file.at(), fd, file.status, file_access::read)) {
        file.file.reset();
        file.exists = false;
        errno = EACCES;
        return held_open::refused;
    }
    return held_open::opened;
}

held_open hold_for_writing(const char* path, held_file& file)
{
    const resolution found = resolve_final_name(path, directory_use::replace_in, file);
    if (found == resolution::refused)
        return refusal_for(errno);
    file.dangling = found == resolution::dangling;
    if (found == resolution::found) {
        // Read too where permitted, for the content that may have to tell it.
        int fd = open_at_without_waiting(file.at(), file.name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        const bool readable = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EPERM))
            fd = open_at_without_waiting(file.at(), file.name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            return refusal_for(errno);
        if (fd >= 0) {
            const held_open opened = adopt(file, fd, true);
            if (opened != held_open::opened)
                return opened;
            learn_surroundings(file);
            if (readable && !file.file_system.numbers_files)
                keep_first_bytes(file);
            return blocking(fd) ? held_open::opened : held_open::failed;
        }
    }
    learn_surroundings(file);
    return held_open::opened;
}

held_open open_held_for_writing(held_file& file, reopen by_name)
{
    if (file.writable)
        return held_open::opened;
    // Where inode numbers tell and the held file is open, its name in the
    // held folder is the cheaper way to it (one lookup, where /proc/self/fd
    // walks four): no other file can have its number meanwhile. A file let
    // go before a rename has only its name left.
    const bool name_first = by_name == reopen::or_by_name
        && (!file.file.is_open() || (file.file_system.numbers_files && !file.path_only));
    int fd = -1;
    if (!name_first)
        fd = reopen_waiting_out_leases(file, O_RDWR | O_NOCTTY);
    const bool through_descriptor =
        !name_first && (fd >= 0 || (errno != ENOSYS && errno != ENOENT));
    if (!through_descriptor) {
        if (by_name == reopen::by_descriptor_only)
            return held_open::failed;
        fd = open_at_without_waiting(file.at(), file.name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0)
        return file.path_only ? held_open::failed : refusal_for(errno);
    file_guard opened{fd};
    struct stat now {};
    if (!status_of(fd, now) || !blocking(fd))
        return held_open::failed;
    if (!reopened_held_file(file, fd, now, through_descriptor) && !is_copy_up(file, fd, now)) {
        errno = ESTALE;
        return held_open::refused;
    }
    file.file.reset(opened.release());
    file.status = now;
    file.writable = true;
    file.path_only = false;
    return held_open::opened;
}

void hold_by_path_only(held_file& file)
{
    if (!file.file_system.opens_block_renames || !file.exists || file.path_only)
        return;
    // Where no path descriptor can be had, the file is let go: its
    // directory, its name and its first bytes are what is held then.
    file.file.reset(path_only_hold(file.file.fd));
    file.writable = false;
    file.path_only = true;
}

void learn_surroundings(held_file& file)
{
    file.file_system = file.exists ? probe_file_system(file.file.fd, nullptr)
                                   : probe_file_system(file.directory.fd, ".");
    file.folder.known = probe_directory(file.at(), file.listable, file.file_system, file.folder);
    file.dos_attributes_known = file.exists && file.file_system.may_hold_dos_attributes
        && read_dos_attributes(file.file.fd, file.dos_attributes);
    choose_listed_name(file);
}

bool holds_first_bytes(const held_file& file, int fd, bool& same)
{
    unsigned char start[held_bytes_capacity];
    std::size_t count = 0;
    if (!read_at_start(fd, start, sizeof start, count))
        return false;
    same = file.first_known && count == file.first_count
        && std::memcmp(start, file.first_bytes, count) == 0;
    return true;
}
