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
void add_file_facts(const held_file& target, replace_facts& f)
{
    const int fd = target.file.fd;
    const struct stat& status = target.status;
    f.not_regular = !S_ISREG(status.st_mode);
    if (f.not_regular)
        return;
    f.other_links = status.st_nlink > 1;
    f.links_untrusted = !other_links_trusted(target.at(), fd, status, file_access::write);
    f.set_id = set_id_in_shared_directory(target.at(), fd, status);
    f.owner_unknown = !owner_is_ours(status) && owner_unknown_here(status);
    // Windows opens no file whose DOS read-only attribute is set for writing.
    f.dos_read_only = target.dos_attributes_known && (target.dos_attributes & dos_read_only) != 0;
    f.renames_alter_names = target.file_system.renames_alter_names;
}

// The facts of the directory a temporary file would be made in.
void add_directory_facts(const held_file& target, replace_facts& f)
{
    const directory_facts& folder = target.folder;
    if (folder.known) {
        f.directory_append_only = !folder.allows_removal;
        // In a sticky directory that is not its own, only CAP_FOWNER lets the
        // process rename or remove a file owned by another user.
        const bool binds = (folder.mode & S_ISVTX) != 0 && f.exists && folder.owner != geteuid()
            && target.status.st_uid != geteuid();
        f.temporary_unremovable = binds && !may_remove_others_files();
    }
    // A directory that cannot be read is flushed through its file system.
    f.directory_unflushable = !target.listable && !can_flush_file_system();
}

// The facts the route comes from, as the held file shows them: nothing is
// changed, and the directory's facts are taken only where the file's own
// do not settle the route.
replace_facts facts_of(const held_file& target)
{
    replace_facts f;
    f.exists = target.exists;
    f.dangling_link = target.dangling;
    f.renames_lose_content = target.file_system.renames_lose_content;
    if (f.exists)
        add_file_facts(target, f);
    if (route_for(f) == replace_route::rename_over)
        add_directory_facts(target, f);
    return f;
}

// Sets errno to the cause of a refusal the route makes from the facts.
void note_refusal(const replace_facts& f)
{
    if (route_for(f) == replace_route::cannot_open)
        errno = f.not_regular ? EINVAL : f.dangling_link ? ENOENT : EACCES;
}

} // namespace

namespace {

// Replaces the held file, and sets `name_taken` where its name, found
// empty, took a file before the rename.
replace_status replace_held(held_file& file, const void* data, std::size_t size, bool& name_taken)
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
    replace_job job(file, data, size, facts_of(file));
    note_refusal(job.facts);
    temporary_file temporary;
    const replace_status status = follow_route(
        job.facts, [&] { return replace_by_rename(job, temporary); },
        [&] { return rewrite_in_place(job); }, [&] { return create_directly(job); });
    name_taken = job.name_taken;
    return status;
}

// Finds and holds the file `path` names, and replaces it.
replace_status hold_and_replace(const char* path, const void* data, std::size_t size,
                                held_file& file, bool& name_taken)
{
    switch (hold_for_writing(path, file)) {
    case held_open::opened:
        return replace_held(file, data, size, name_taken);
    case held_open::refused:
        return replace_status::cannot_open;
    case held_open::failed:
        break;
    }
    return replace_status::cannot_write;
}

} // namespace

replace_status replace_held_file(held_file& file, const void* data, std::size_t size)
{
    bool name_taken = false;
    return replace_held(file, data, size, name_taken);
}

replace_status replace_file(const char* path, const void* data, std::size_t size, held_file& file)
{
    // A file that a look found missing (or that a look said was missing,
    // which a FUSE daemon or a network file system can say falsely) is
    // renamed into place only where its name still holds nothing; where it
    // took a file meanwhile, that file is replaced instead, once.
    bool name_taken = false;
    const replace_status status = hold_and_replace(path, data, size, file, name_taken);
    if (!name_taken)
        return status;
    held_file again;
    const replace_status second = hold_and_replace(path, data, size, again, name_taken);
    std::memcpy(file.kept_copy, again.kept_copy, sizeof file.kept_copy);
    if (!name_taken)
        return second;
    errno = EEXIST;
    return replace_status::cannot_write;
}
