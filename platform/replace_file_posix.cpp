#include "replace_file.h"
#include "extended_attributes_posix.h"
#include "file_io_posix.h"
#include "file_probes_posix.h"
#include "final_name_posix.h"
#include "replace_route.h"
#include "temporary_file_posix.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// The POSIX replace: it finds the final file and holds its directory by a
// descriptor (final_name_posix.h), gathers the facts about the old file and
// that directory (file_probes_posix.h for what POSIX alone does not say), asks
// route_for which route to take, and takes it, every step relative to the
// directory's descriptor. What a step finds only by trying (a directory that
// takes no new file, an owner or mode refused, a rename refused) becomes a
// fact, the temporary file goes, and the route is asked again. Its shape is
// the Windows one's (replace_file_win32.cpp).
//
// The temporary file (temporary_file_posix.h) is created with mode 0666
// where there is no old file, so that the kernel applies the umask or the
// directory's default ACL exactly as for a plain open(O_CREAT, 0666); over
// an old file it is created 0600 and fchmod'ed to the old file's mode at
// the end. The directory is opened before anything changes, so that too few
// file descriptors fail the call with the old file in place.
//
// Another user who may write the directory can rename or replace names in it
// while the call runs. So the name must still hold the very file opened
// (and, where the caller read the file first, the file read) before
// anything is made; after the rename the name is trusted to hold nothing
// but the new file, the old one, or nothing; and no step follows a link or
// resolves a path again.

namespace {

// The directory or its file system allows no new file (ENOENT: the directory
// itself is gone; ENAMETOOLONG: it takes shorter names than this one;
// ENOSPC or EDQUOT on a create: no inode left, or none in the quota;
// ENOKEY: an encrypted directory whose key is not loaded).
bool no_new_file_allowed(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT
        || error == ENAMETOOLONG || error == ENOSPC || error == EDQUOT
#ifdef ENOKEY
        || error == ENOKEY
#endif
        ;
}

// Everything one replace knows: the old file (open, or found missing), its
// directory held and its name there, and the facts the route comes from.
struct replace_job {
    replace_job(const char* p, const void* d, std::size_t s, const file_identity* r)
        : path(p), data(d), size(s), read(r)
    {
    }

    const char* path;
    const void* data;
    std::size_t size;
    const file_identity* read;            // the file the content was read from, where given
    file_guard old;                       // the old file, open for writing
    struct stat status {};                // of the file opened
    final_name where;                     // its directory, held, and its name there
    char opened[file_name_capacity] = {}; // the name it was opened by
    file_system_facts file_system;
    bool dos_attributes_known = false; // NTFS's, where its file system shows them
    std::uint32_t dos_attributes = 0;
    bool list_directory = false; // for the spelling the directory holds
    replace_facts facts;
};

// Whether the opened old file is the one the caller read, where it read one.
bool is_the_file_read(const replace_job& job)
{
    return !job.read || !job.read->known || same_identity(*job.read, identity_of(job.status));
}

// Whether the old file's owner and group are the process's own, so that
// neither can be an id its user namespace does not map.
bool owner_is_ours(const struct stat& old)
{
    if (old.st_uid != geteuid())
        return false;
    if (old.st_gid == getegid())
        return true;
    gid_t groups[64];
    const int count = getgroups(64, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == old.st_gid)
            return true;
    return false;
}

// Whether a failed open says the process has no descriptor left: a
// failure to write, with the old file in place, not a file refused.
bool too_few_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Finds the file `job.path` finally names and opens it for writing from
// its directory, without truncating it: that proves it writable without
// touching it. A FIFO in its place does not hang the tool, and another
// process's lease is waited out. A missing file is fine: it will be
// created. Ends the call with cannot_open, nothing changed, where a link
// may not be followed, or the file opened is not the one found under the
// name or not the one read.
std::optional<replace_status> open_old_file(replace_job& job)
{
    replace_facts& f = job.facts;
    const resolution found = resolve_final_name(job.path, directory_use::replace_in, job.where);
    if (found == resolution::refused)
        return too_few_descriptors(errno) ? replace_status::cannot_write
                                          : replace_status::cannot_open;
    f.dangling_link = found == resolution::dangling;
    if (found == resolution::found) {
        job.old.fd = open_at_without_waiting(job.where.at(), job.where.name,
                                             O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (!job.old.is_open() && errno != ENOENT)
            return too_few_descriptors(errno) ? replace_status::cannot_write
                                              : replace_status::cannot_open;
    }
    f.exists = job.old.is_open();
    if (!f.exists) {
        errno = ENOENT;
        // A file that was read is no longer there.
        if (job.read && job.read->known)
            return replace_status::cannot_open;
        return std::nullopt;
    }
    if (!status_of(job.old.fd, job.status))
        return replace_status::cannot_write;
    std::memcpy(job.opened, job.where.name, sizeof job.opened);
    if (!same_file(job.status, job.where.status) || !is_the_file_read(job)) {
        errno = EAGAIN;
        return replace_status::cannot_open;
    }
    return std::nullopt;
}

// Whether the old file's other hard links are none that another user could
// have made to a file they may not write, to have this process write it:
// the kernel lets no one make such a link, or everyone who may write the
// file's directory may write the file too (its owner, as the file's owner or
// this process's user or root; its group, as the file's group; everyone).
// On Linux the group bits of a file with an ACL are its mask, so no ACL is
// read.
bool other_links_trusted(const replace_job& job)
{
    const struct stat& file = job.status;
    struct stat directory {};
    if (!status_at(job.where.at(), ".", directory, 0))
        return false;
    const bool everyone_may = (file.st_mode & S_IWOTH) != 0;
    const bool owner_may = everyone_may || directory.st_uid == geteuid() || directory.st_uid == 0
        || (directory.st_uid == file.st_uid && (file.st_mode & S_IWUSR) != 0);
    const bool group_may = everyone_may || (directory.st_mode & S_IWGRP) == 0
        || (directory.st_gid == file.st_gid && (file.st_mode & S_IWGRP) != 0);
    const bool others_may = everyone_may || (directory.st_mode & S_IWOTH) == 0;
    return (owner_may && group_may && others_may) || hard_links_protected();
}

// The facts of the file itself and its file system.
void gather_file_facts(replace_job& job)
{
    replace_facts& f = job.facts;
    if (!f.exists)
        return;
    f.not_regular = !S_ISREG(job.status.st_mode);
    if (f.not_regular) {
        errno = EINVAL;
        return;
    }
    f.other_links = job.status.st_nlink > 1;
    f.owner_unknown = !owner_is_ours(job.status) && owner_unknown_here(job.status);
    job.file_system = probe_file_system(job.old.fd, nullptr);
    job.dos_attributes_known = job.file_system.may_hold_dos_attributes
        && read_dos_attributes(job.old.fd, job.dos_attributes);
    // Windows opens no file whose DOS read-only attribute is set for writing.
    f.dos_read_only = job.dos_attributes_known && (job.dos_attributes & dos_read_only) != 0;
    if (f.dos_read_only)
        errno = EACCES;
    f.renames_alter_names = job.file_system.renames_alter_names;
    f.renames_lose_content = job.file_system.renames_lose_content;
}

// What the directory held as `at` finds under `name` with the case of every
// ASCII letter swapped.
enum class swapped_case {
    nothing,   // no such name: the directory tells case apart, and `name` is as stored
    same_file, // the file with status `old`: the directory ignores case
    other,     // another file, no letter to swap, or the look failed
};

swapped_case look_in_swapped_case(int at, const char* name, const struct stat& old)
{
    char swapped[file_name_capacity] = {};
    bool letters = false;
    for (std::size_t i = 0; name[i] != '\0' && i + 1 < sizeof swapped; ++i) {
        const char c = name[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        letters = letters || upper || lower;
        swapped[i] = c;
        if (upper)
            swapped[i] = static_cast<char>(c - 'A' + 'a');
        if (lower)
            swapped[i] = static_cast<char>(c - 'a' + 'A');
    }
    struct stat found {};
    if (!letters)
        return swapped_case::other;
    if (!status_at(at, swapped, found, AT_SYMLINK_NOFOLLOW))
        return errno == ENOENT ? swapped_case::nothing : swapped_case::other;
    return same_file(found, old) ? swapped_case::same_file : swapped_case::other;
}

// The facts of the directory a temporary file would be made in, which the
// job holds.
void gather_directory_facts(replace_job& job, temporary_file& temporary)
{
    replace_facts& f = job.facts;
    const int at = job.where.at();
    if (!f.exists) {
        job.file_system = probe_file_system(job.where.directory.fd, ".");
        f.renames_lose_content = job.file_system.renames_lose_content;
    }
    directory_facts directory;
    if (probe_directory(at, job.where.listable, job.file_system, directory)) {
        f.directory_append_only = !directory.allows_removal;
        // In a sticky directory that is not its own, only CAP_FOWNER lets the
        // process rename or remove a file owned by another user.
        const bool binds = (directory.mode & S_ISVTX) != 0 && f.exists
            && directory.owner != geteuid() && job.status.st_uid != geteuid();
        f.temporary_unremovable = binds && !may_remove_others_files();
    }
    // A directory that cannot be read is flushed through its file system.
    f.directory_unflushable = !job.where.listable && !can_flush_file_system();
    // A directory that may ignore case is listed for the name it holds, unless
    // one look shows that it tells case apart: then the name that opened
    // the file is the stored one, and no listing, which grows with the
    // directory, is read.
    const bool may_ignore_case = f.exists && job.where.listable
        && (job.file_system.may_ignore_case || directory.ignores_case);
    const swapped_case swapped = may_ignore_case || job.dos_attributes_known
        ? look_in_swapped_case(at, job.opened, job.status)
        : swapped_case::other;
    job.list_directory = may_ignore_case && swapped != swapped_case::nothing;
    if (job.list_directory)
        use_name_as_listed(at, job.where.name, sizeof job.where.name, job.status);
    // lowntfs-3g's ignore_case shows no one the stored case, and a rename
    // stores the case of the name it is passed (Attributes/NtfsDisks,
    // *_through_lowntfs_3g).
    if (job.dos_attributes_known && swapped == swapped_case::same_file)
        f.renames_alter_names = true;
    temporary.numbered = job.file_system.numbers_files;
    f.temporary_name_too_long = !name_temporary(temporary, at, job.where.name);
}

// Whether the file with status `now` may be taken for the old file: the
// same file where inode numbers tell, else a regular file on its device.
bool is_the_old_file(const replace_job& job, const struct stat& now)
{
    return S_ISREG(now.st_mode)
        && (job.file_system.numbers_files ? same_file(now, job.status)
                                          : now.st_dev == job.status.st_dev);
}

// Opens the old file again where a refused rename, or one that did not take
// effect, closed it: the name in its directory, never through a link, which
// must still be the old file.
bool reopen(replace_job& job)
{
    job.old.fd =
        open_at_without_waiting(job.where.at(), job.where.name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat now {};
    if (job.old.is_open() && status_of(job.old.fd, now) && is_the_old_file(job, now))
        return true;
    if (job.old.is_open())
        close_keeping_first_error(job.old, false);
    return false;
}

replace_status rewrite_in_place(replace_job& job)
{
    if (!job.old.is_open() && !reopen(job))
        return replace_status::cannot_write;
    // The new bytes go in before anything is truncated, so a failure part way
    // never leaves the file shorter than its new content.
    const int fd = job.old.fd;
    const bool ok = write_content(fd, job.data, job.size) && truncate_to(fd, job.size)
        && restore_mode(fd, job.status.st_mode & 07777) && flush_to_disk(fd);
    return close_keeping_first_error(job.old, ok) ? replace_status::replaced
                                                  : replace_status::cannot_write;
}

// Makes a new name in the held directory durable: by the directory's own flush,
// or, where it cannot be read, its file system's, through the new file
// open as `new_file`, which is already on disk, so a directory flush that the
// file system does not support is no failure.
bool flush_directory(const final_name& where, int new_file)
{
    const file_guard& directory = where.directory;
    if (!where.listable)
        return flush_file_system(new_file);
    // EINVAL is what Linux says for a directory that cannot be flushed on its
    // own; some file systems (network and FUSE ones) say EBADF for a fsync
    // of a directory opened read-only, which is the only way to open one
    // (the fault suite's fixed outcomes, crash/fault_test.cpp). On
    // macOS the directory gets F_FULLFSYNC, as the file does.
    return flush_to_disk(directory.fd) || errno == EINVAL || errno == EBADF
        || not_supported(errno);
}

// Makes the missing file directly, where a directory allows no temporary file
// or renames none: created exclusively, written, flushed, its name flushed.
replace_status create_directly(replace_job& job)
{
    file_guard created{openat(job.where.at(), job.where.name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!created.is_open())
        return no_new_file_allowed(errno) || errno == EEXIST ? replace_status::cannot_open
                                                             : replace_status::cannot_write;
    const bool ok = write_content(created.fd, job.data, job.size) && flush_to_disk(created.fd)
        && flush_directory(job.where, created.fd);
    return close_keeping_first_error(created, ok) ? replace_status::replaced
                                                  : replace_status::cannot_write;
}

using attempt = replace_attempt;

// Sets the owner and group of the temporary file `fd` to the old file's
// (fchown) where they differ. False, with `refused`, where this process may
// not set them (EPERM) or they are not mappable here (EINVAL): a rewrite in
// place keeps them.
bool copy_owner(int fd, const struct stat& old, bool& refused)
{
    struct stat created {};
    if (!status_of(fd, created))
        return false;
    const bool same = created.st_uid == old.st_uid && created.st_gid == old.st_gid;
    if (same || fchown(fd, old.st_uid, old.st_gid) == 0 || not_supported(errno))
        return true;
    refused = errno == EPERM || errno == EINVAL;
    return false;
}

// Sets the permission bits of the temporary file `fd` to the old file's
// `mode` (fchmod) where they differ; `refused` where that is not permitted.
// `now` is left with the file's status before.
bool copy_mode(int fd, mode_t mode, bool& refused, struct stat& now)
{
    if (!status_of(fd, now))
        return false;
    if ((now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 || not_supported(errno))
        return true;
    refused = errno == EPERM;
    return false;
}

// Creates the temporary file, writes the content, copies the old file's
// metadata (when there is one: owner, extended attributes, DOS attributes,
// mode) and fsyncs it. The old file's extended attributes are listed
// first: an I/O error there (a network share's client that
// fails) fails the call before anything is made. The order of the rest
// matters. A change of owner clears set-id bits and file capabilities; a
// write clears them too (the capabilities always, the bits for a process
// without CAP_FSETID); an ACL sets the group bits from its mask. So: owner,
// content, extended attributes, mode.
attempt write_temporary(replace_job& job, temporary_file& temporary, struct stat& written)
{
    const bool replacing = job.facts.exists;
    bool& refused = job.facts.metadata_refused;
    attribute_names names;
    const attributes_copy listed = replacing && !job.file_system.attribute_listing_fails
        ? read_attribute_names(job.old.fd, names)
        : attributes_copy::none_here;
    if (listed == attributes_copy::not_kept)
        return found_by_trying(refused, temporary);
    if (listed == attributes_copy::failed)
        return replace_status::cannot_write;
    // Nothing is made unless the name it was opened by still holds the file
    // opened (one name's number is stable even where a rename's is not).
    struct stat named {};
    const bool still_there = status_at(job.where.at(), job.opened, named, AT_SYMLINK_NOFOLLOW)
        && same_file(named, job.status);
    if (replacing && !still_there) {
        errno = EAGAIN;
        return replace_status::cannot_open;
    }
    if (!create_temporary(temporary, replacing ? 0600 : 0666)) {
        if (!no_new_file_allowed(errno))
            return replace_status::cannot_write;
        return found_by_trying(job.facts.no_new_file, temporary);
    }
    const int fd = temporary.fd;
    bool not_set = false;
    const bool ok = (!replacing || copy_owner(fd, job.status, not_set))
        && write_content(fd, job.data, job.size);
    attributes_copy copied = attributes_copy::copied;
    if (ok && listed == attributes_copy::copied)
        copied = copy_extended_attributes(job.old.fd, names, fd);
    not_set = not_set || copied == attributes_copy::not_kept
        || (ok && job.dos_attributes_known && !set_dos_attributes(fd, job.dos_attributes));
    const bool complete = ok && copied != attributes_copy::not_kept
        && copied != attributes_copy::failed
        && (replacing ? copy_mode(fd, job.status.st_mode & 07777, not_set, written)
                      : status_of(fd, written));
    if (not_set)
        return found_by_trying(refused, temporary);
    if (!complete || !flush_to_disk(fd))
        return replace_status::cannot_write;
    return std::nullopt;
}

// What the name holds after a rename that reported success.
enum class name_holds {
    new_file, // the temporary file, renamed: the rename took effect
    old_file, // the old file still, or its old content: the rename did not take effect
    nothing,  // no file at all
    stranger, // a file that is neither: another's, put there meanwhile
    unknown,  // the look, or the flush after a rename that took effect, failed
};

// Looks at the name in the held directory after a rename that reported
// success, never following a link: for the written file where inode numbers
// tell, else for its content, in a regular file on its device; and flushes
// the directory where the rename took effect. A directory that cannot be
// read is flushed through its file system, by the new file opened under its
// name.
name_holds check_and_flush(const replace_job& job, const struct stat& written)
{
    const int at = job.where.at();
    const char* name = job.where.name;
    struct stat now {};
    if (job.file_system.numbers_files) {
        if (!status_at(at, name, now, AT_SYMLINK_NOFOLLOW))
            return errno == ENOENT ? name_holds::nothing : name_holds::unknown;
        if (!same_file(now, written))
            return job.facts.exists && same_file(now, job.status) ? name_holds::old_file
                                                                  : name_holds::stranger;
        if (job.where.listable)
            return flush_directory(job.where, -1) ? name_holds::new_file : name_holds::unknown;
    }
    file_guard named{open_at_without_waiting(at, name, O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    if (!named.is_open())
        return errno == ENOENT ? name_holds::nothing : name_holds::unknown;
    if (!status_of(named.fd, now))
        return name_holds::unknown;
    bool took_effect = false;
    if (job.file_system.numbers_files)
        took_effect = same_file(now, written);
    else if (!S_ISREG(now.st_mode) || now.st_dev != written.st_dev)
        return name_holds::stranger;
    else if (!holds_exactly(named.fd, job.data, job.size, took_effect))
        return name_holds::unknown;
    if (!took_effect)
        return job.facts.exists ? name_holds::old_file : name_holds::stranger;
    const bool flushed = flush_directory(job.where, named.fd);
    return close_keeping_first_error(named, flushed) ? name_holds::new_file : name_holds::unknown;
}

attempt rename_once_more(replace_job& job, const struct stat& written, temporary_file& temporary,
                         int cause, bool tried_again);

// Checks a rename that reported success. Where it did not take effect (the
// name still holds the old file, or a missing file's name nothing), the
// temporary file goes, if it is still there, and the route is asked again.
// A name that holds another file fails the call: nothing under it is the
// tool's to write. Where an existing file's name holds nothing, the
// temporary file may be the one copy of the content: it is never removed
// then (rename_once_more).
attempt after_rename(replace_job& job, const struct stat& written, temporary_file& temporary,
                     bool tried_again = false)
{
    const name_holds held = check_and_flush(job, written);
    if (held == name_holds::stranger)
        errno = EEXIST;
    if (held == name_holds::unknown || held == name_holds::stranger)
        return replace_status::cannot_write;
    if (held == name_holds::new_file)
        return replace_status::replaced;
    if (held == name_holds::nothing && job.facts.exists)
        return rename_once_more(job, written, temporary, ENOENT, tried_again);
    job.facts.renames_lose_content = true;
    if (remove_after_rename(temporary))
        return std::nullopt;
    return replace_status::cannot_write;
}

// Keeps the temporary file, which may be the one copy of the content, and
// fails the call with errno `cause`.
attempt keep_as_the_one_copy(temporary_file& temporary, int cause)
{
    keep_temporary(temporary);
    errno = cause;
    return replace_status::cannot_write;
}

// Where the old file's name holds nothing after a rename, or cannot even be
// looked at, the temporary file may be the one copy of the content (smbnetfs
// unlinks the name before its rename; Shimmed/OddRenames): the rename is tried
// once more, and
// where that fails, or leaves the name empty again, the temporary file is
// kept, with errno `cause`.
attempt rename_once_more(replace_job& job, const struct stat& written, temporary_file& temporary,
                         int cause, bool tried_again)
{
    if (!tried_again && rename_temporary(temporary, job.where.name))
        return after_rename(job, written, temporary, true);
    return keep_as_the_one_copy(temporary, cause);
}

// After a refused rename. Where the name still holds the old file (or, for
// a missing one, nothing of this call's), the temporary file goes; a name
// that is a mount point (EBUSY), on another mount (EXDEV), or held open by
// another client of a share that will not replace it (EEXIST, smbnetfs) is
// a fact found by trying. Where the look does not find the old file (the
// same file where inode numbers tell, any file where they do not), the
// temporary file is never removed: where the name holds nothing or cannot
// be looked at, the rename is tried once more; where it holds another file,
// that file is left alone.
attempt after_refused_rename(replace_job& job, const struct stat& written,
                             temporary_file& temporary)
{
    const int cause = errno;
    struct stat now {};
    if (job.facts.exists && !status_at(job.where.at(), job.where.name, now, AT_SYMLINK_NOFOLLOW))
        return rename_once_more(job, written, temporary, cause, false);
    if (job.facts.exists && job.file_system.numbers_files && !same_file(now, job.status))
        return keep_as_the_one_copy(temporary, cause);
    const bool not_replaceable = cause == EBUSY || cause == EXDEV || cause == EEXIST;
    errno = cause;
    if (not_replaceable)
        return found_by_trying(job.facts.name_not_replaceable, temporary);
    remove_temporary(temporary);
    return replace_status::cannot_write;
}

// Renames the written temporary file over the name and checks the result.
// Both files are closed first: exfat-fuse cannot rename over a file that is
// held open under another case of its name (Listings/ExfatFolders), and
// smbnetfs cannot rename a file that is open (Smbnetfs/NetworkShares).
attempt move_into_place(replace_job& job, temporary_file& temporary, const struct stat& written)
{
    if (job.old.is_open())
        close_keeping_first_error(job.old, true);
    if (!close_temporary(temporary))
        return replace_status::cannot_write;
    if (!rename_temporary(temporary, job.where.name))
        return after_refused_rename(job, written, temporary);
    return after_rename(job, written, temporary);
}

attempt replace_by_rename(replace_job& job, temporary_file& temporary)
{
    // The written file's identity, for the check after the rename.
    struct stat written {};
    const attempt ready = write_temporary(job, temporary, written);
    if (ready || job.facts.no_new_file || job.facts.metadata_refused)
        return ready;
    return move_into_place(job, temporary, written);
}

replace_status replace(const char* path, const void* data, std::size_t size,
                       const file_identity* read)
{
    replace_job job(path, data, size, read);
    if (const std::optional<replace_status> ended = open_old_file(job))
        return *ended;
    gather_file_facts(job);
    if (job.facts.other_links && !other_links_trusted(job)) {
        errno = EACCES;
        return replace_status::cannot_open;
    }
    temporary_file temporary;
    // Until the directory's facts are known, a file is renamed over or refused.
    if (route_for(job.facts) == replace_route::rename_over)
        gather_directory_facts(job, temporary);
    return follow_route(
        job.facts, [&] { return replace_by_rename(job, temporary); },
        [&] { return rewrite_in_place(job); }, [&] { return create_directly(job); });
}

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size,
                            const file_identity* read_from)
{
    const replace_signals signals;
    return replace(path, data, size, read_from);
}
