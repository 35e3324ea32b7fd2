#include "replace_file.h"
#include "file_io_posix.h"
#include "file_probes_posix.h"
#include "held_file_posix.h"
#include "replace_job_posix.h"
#include "replace_route.h"
#include "shared_folder_posix.h"
#include "temporary_file_posix.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The POSIX replace: it opens the held file for writing, gathers the facts
// about it, its directory and its file system (file_probes_posix.h for what
// POSIX alone does not say) without changing anything, asks route_for which
// route to take, and takes it, every step relative to the held directory.
// What a step finds only by trying (a directory that takes no new file, an
// owner or mode refused, a rename refused or not taking effect) becomes a
// fact, the temporary file goes, and the route is asked again. Its shape is
// the Windows one's (replace_file_win32.cpp).

namespace {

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

// The facts of the held file itself and its file system.
void gather_file_facts(replace_job& job)
{
    const held_file& target = job.target;
    replace_facts& f = job.facts;
    f.exists = target.exists;
    f.dangling_link = target.dangling;
    f.renames_lose_content = target.file_system.renames_lose_content;
    if (!f.exists)
        return;
    const int fd = target.file.fd;
    const struct stat& status = target.status;
    f.not_regular = !S_ISREG(status.st_mode);
    if (f.not_regular) {
        errno = EINVAL;
        return;
    }
    f.other_links = status.st_nlink > 1;
    f.links_untrusted = !other_links_trusted(target.at(), fd, status, file_access::write);
    f.set_id = set_id_in_shared_directory(target.at(), fd, status);
    f.owner_unknown = !owner_is_ours(status) && owner_unknown_here(status);
    job.dos_attributes_known =
        target.file_system.may_hold_dos_attributes && read_dos_attributes(fd, job.dos_attributes);
    // Windows opens no file whose DOS read-only attribute is set for writing.
    f.dos_read_only = job.dos_attributes_known && (job.dos_attributes & dos_read_only) != 0;
    f.renames_alter_names = target.file_system.renames_alter_names;
    if (f.links_untrusted || f.set_id || f.dos_read_only)
        errno = EACCES;
}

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

// Chooses, once, the name the rename replaces: where the directory may
// ignore case, the spelling it lists, unless one look shows that it tells
// case apart (then the name as found is the stored one, and no listing,
// which grows with the directory, is read).
void choose_listed_name(replace_job& job, const directory_facts& directory)
{
    held_file& target = job.target;
    std::memcpy(target.listed, target.name, sizeof target.listed);
    const bool may_ignore_case = job.facts.exists && target.listable
        && (target.file_system.may_ignore_case || directory.ignores_case);
    const swapped_case swapped = may_ignore_case || job.dos_attributes_known
        ? look_in_swapped_case(target)
        : swapped_case::other;
    if (may_ignore_case && swapped != swapped_case::nothing)
        use_name_as_listed(target.at(), target.listed, sizeof target.listed, target.status);
    // lowntfs-3g's ignore_case shows no one the stored case, and a rename
    // stores the case of the name it is passed (Attributes/NtfsDisks,
    // *_through_lowntfs_3g).
    if (job.dos_attributes_known && swapped == swapped_case::held_file)
        job.facts.renames_alter_names = true;
}

// The facts of the directory a temporary file would be made in.
void gather_directory_facts(replace_job& job)
{
    const held_file& target = job.target;
    replace_facts& f = job.facts;
    directory_facts directory;
    if (probe_directory(target.at(), target.listable, target.file_system, directory)) {
        f.directory_append_only = !directory.allows_removal;
        // In a sticky directory that is not its own, only CAP_FOWNER lets the
        // process rename or remove a file owned by another user.
        const bool binds = (directory.mode & S_ISVTX) != 0 && f.exists
            && directory.owner != geteuid() && target.status.st_uid != geteuid();
        f.temporary_unremovable = binds && !may_remove_others_files();
    }
    // A directory that cannot be read is flushed through its file system.
    f.directory_unflushable = !target.listable && !can_flush_file_system();
    choose_listed_name(job, directory);
}

} // namespace

replace_status replace_held_file(held_file& file, const void* data, std::size_t size)
{
    const replace_signals signals;
    if (file.exists) {
        switch (open_held_for_writing(file, reopen::or_by_name)) {
        case held_open::opened:
            break;
        case held_open::refused:
            return replace_status::cannot_open;
        case held_open::failed:
            return replace_status::cannot_write;
        }
    }
    replace_job job{file, data, size, false, 0, {}};
    gather_file_facts(job);
    // Until the directory's facts are known, a file is renamed over or refused.
    if (route_for(job.facts) == replace_route::rename_over)
        gather_directory_facts(job);
    temporary_file temporary;
    return follow_route(
        job.facts, [&] { return replace_by_rename(job, temporary); },
        [&] { return rewrite_in_place(job); }, [&] { return create_directly(job); });
}

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    held_file file;
    switch (hold_for_writing(path, file)) {
    case held_open::opened:
        return replace_held_file(file, data, size);
    case held_open::refused:
        return replace_status::cannot_open;
    case held_open::failed:
        break;
    }
    return replace_status::cannot_write;
}
