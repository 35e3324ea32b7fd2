#include "replace_file.h"
#include "extended_attributes_posix.h"
#include "file_io_posix.h"
#include "file_probes.h"
#include "open_posix.h"
#include "replace_route.h"
#include "temporary_file_posix.h"
#include "unsupported_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// The POSIX replace: it learns the facts about the old file and its folder
// (file_probes.h for what POSIX alone does not say), asks route_for which
// route to take, and takes it. What a step learns only by trying (a folder
// that takes no new file, an owner or mode refused, a rename refused)
// becomes a fact, the temporary file goes, and the route is asked again.
// Its shape is the Windows one's (replace_file_win32.cpp).
//
// The temporary file (temporary_file_posix.h) is created with mode 0666
// where there is no old file, so that the kernel applies the umask or the
// folder's default ACL exactly as for a plain open(O_CREAT, 0666); over an
// old file it is created 0600 and given the old file's mode at the end.
// The folder is opened before anything changes, so that too few file
// descriptors fail the call with the old file in place.

namespace {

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

// Everything one replace knows: the old file (open, or found missing), the
// name a rename replaces, its folder, and the facts the route comes from.
struct replace_job {
    replace_job(const char* p, const void* d, std::size_t s) : path(p), data(d), size(s) {}

    const char* path;
    const void* data;
    std::size_t size;
    file_guard old;          // the old file, open for writing
    struct stat status {};   // of the file opened
    struct stat named {};    // of the name itself: a link, maybe
    char file[path_capacity] = {};   // the name a rename replaces
    char folder_name[path_capacity] = {};
    file_guard folder;       // open where it can be read
    file_system_facts file_system;
    bool list_folder = false; // for the spelling the folder holds
    replace_facts facts;
};

// Sets `job.file` to the name a rename must replace for the old file: the
// path itself, or the file a symbolic link finally points to, so that the
// link stays a link. False where that name does not fit or no longer names
// the opened file (the link was changed since it was opened).
bool final_name(replace_job& job)
{
    if (!S_ISLNK(job.named.st_mode))
        return copy_name(job.path, job.file);
    struct stat resolved {};
    return realpath(job.path, job.file) != nullptr && stat(job.file, &resolved) == 0
        && same_file(resolved, job.status);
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

// Opens the file at `job.path` for the replace, without truncating it:
// that proves it writable without touching it. A FIFO in its place does not
// hang the tool, and another process's lease is waited out, as a plain open
// does. A missing file is fine: it will be created.
bool open_old_file(replace_job& job)
{
    job.old.fd = open_without_waiting_on_a_fifo(job.path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    job.facts.exists = job.old.is_open();
    if (!job.facts.exists)
        return errno == ENOENT;
    return fstat(job.old.fd, &job.status) == 0 && lstat(job.path, &job.named) == 0;
}

// The facts of the file itself and its file system.
void learn_file_facts(replace_job& job)
{
    replace_facts& f = job.facts;
    if (!f.exists) {
        f.dangling_link = lstat(job.path, &job.named) == 0;
        f.final_name_known = !f.dangling_link && copy_name(job.path, job.file);
        if (f.dangling_link)
            errno = ENOENT;
        return;
    }
    f.regular = S_ISREG(job.status.st_mode);
    if (!f.regular) {
        errno = EINVAL;
        return;
    }
    f.other_links = job.status.st_nlink > 1;
    f.owner_unknown = !owner_is_ours(job.status) && owner_unknown_here(job.status);
    f.final_name_known = final_name(job);
    job.file_system = probe_file_system(job.old.fd, nullptr);
    f.keeps_short_names = job.file_system.keeps_short_names;
    f.renames_lose_content = job.file_system.renames_lose_content;
}

// The facts of the folder a temporary file would be made in. False where
// the folder cannot be opened for a cause other than its mode: then the
// call fails with the old file in place.
bool learn_folder_facts(replace_job& job, temporary_file& temporary)
{
    replace_facts& f = job.facts;
    if (!copy_name(job.file, job.folder_name, true))
        return false;
    // A folder that can be written but not read (EACCES) stays unopened and
    // is flushed through its file system.
    job.folder.fd = open(job.folder_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!job.folder.is_open() && errno != EACCES)
        return false;
    if (!f.exists) {
        job.file_system = probe_file_system(job.folder.fd, job.folder_name);
        f.renames_lose_content = job.file_system.renames_lose_content;
    }
    folder_facts folder;
    if (probe_folder(job.folder_name, job.folder.fd, job.file_system, folder)) {
        f.folder_allows_removal = folder.allows_removal;
        // In a sticky folder that is not its own, only CAP_FOWNER lets the
        // process rename or remove a file given to another user.
        const bool binds = (folder.mode & S_ISVTX) != 0 && f.exists
            && folder.owner != geteuid() && job.status.st_uid != geteuid();
        f.temporary_removable = !binds || may_remove_others_files();
    }
    f.folder_flushable = job.folder.is_open() || can_flush_file_system();
    job.list_folder = f.exists && (job.file_system.may_ignore_case || folder.ignores_case);
    if (job.list_folder)
        use_name_as_listed(job.file, sizeof job.file, job.status);
    f.temporary_name_fits = name_temporary(temporary, job.file);
    return true;
}

// Opens the old file again where a refused or uncarried rename closed it:
// the file under its final name, which must still be the old one wherever
// inode numbers tell.
bool reopen(replace_job& job)
{
    job.old.fd = open_without_waiting_on_a_fifo(job.file, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat now {};
    if (job.old.is_open() && fstat(job.old.fd, &now) == 0 && S_ISREG(now.st_mode)
        && (job.facts.renames_lose_content || same_file(now, job.status)))
        return true;
    if (job.old.is_open())
        close_keeping_first_error(job.old, false);
    return false;
}

replace_status rewrite_in_place(replace_job& job)
{
    if (!job.old.is_open() && !reopen(job))
        return replace_status::cannot_write;
    // The new bytes go in before anything is cut, so a failure part way
    // never leaves the file shorter than its new content.
    const int fd = job.old.fd;
    const bool ok = write_content(fd, job.data, job.size) && cut_to(fd, job.size)
        && restore_mode(fd, job.status.st_mode & 07777) && flush_to_disk(fd);
    return close_keeping_first_error(job.old, ok) ? replace_status::replaced
                                                  : replace_status::cannot_write;
}

// Makes a new name in the open folder (or, not open, one that cannot be
// read) durable. The new file, open as `new_file`, is already on disk, so a
// folder flush that the file system does not support is no failure.
bool flush_folder(const file_guard& folder, int new_file)
{
    if (!folder.is_open())
        return flush_file_system(new_file);
    // EINVAL is what Linux says for a folder that cannot be flushed on its
    // own; some file systems (network and FUSE ones) say EBADF for a fsync
    // of a folder opened read-only, which is the only way to open one. On
    // macOS the folder gets F_FULLFSYNC, as the file does.
    return flush_to_disk(folder.fd) || errno == EINVAL || errno == EBADF
        || not_supported(errno);
}

// Makes the missing file directly, where a folder allows no temporary file
// or renames none: created exclusively, written, flushed, its name flushed.
replace_status create_directly(replace_job& job)
{
    file_guard created{open(job.file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!created.is_open())
        return no_new_file_allowed(errno) || errno == EEXIST ? replace_status::cannot_open
                                                              : replace_status::cannot_write;
    const bool ok = write_content(created.fd, job.data, job.size) && flush_to_disk(created.fd)
        && flush_folder(job.folder, created.fd);
    return close_keeping_first_error(created, ok) ? replace_status::replaced
                                                  : replace_status::cannot_write;
}

using attempt = replace_attempt;

// Gives the temporary file `fd` the old file's owner and group where they
// differ. False, with `refused`, where they are not this process's to give
// (EPERM) or not mappable here (EINVAL): a rewrite in place keeps them.
bool give_owner(int fd, const struct stat& old, bool& refused)
{
    struct stat created {};
    if (fstat(fd, &created) != 0)
        return false;
    const bool same = created.st_uid == old.st_uid && created.st_gid == old.st_gid;
    if (same || fchown(fd, old.st_uid, old.st_gid) == 0 || not_supported(errno))
        return true;
    refused = errno == EPERM || errno == EINVAL;
    return false;
}

// Gives the temporary file `fd` the old file's permission bits `mode` where
// they differ; `refused` where that is not permitted. `now` is left with
// the file's status before.
bool give_mode(int fd, mode_t mode, bool& refused, struct stat& now)
{
    if (fstat(fd, &now) != 0)
        return false;
    if ((now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 || not_supported(errno))
        return true;
    refused = errno == EPERM;
    return false;
}

// Creates the temporary file, gives it the content and what the old file
// carries (when there is one), and flushes it to disk. What the old file
// carries is read first: an I/O error there (a network share's client that
// fails) fails the call before anything is made. The order of the rest
// matters. A change of owner clears set-id bits and file capabilities; a
// write clears them too (the capabilities always, the bits for a process
// without CAP_FSETID); an ACL sets the group bits from its mask. So: owner,
// content, extended attributes, mode.
attempt write_temporary(replace_job& job, temporary_file& temporary, struct stat& written)
{
    const bool replacing = job.facts.exists;
    bool& refused = job.facts.attributes_not_givable;
    attribute_names names;
    const attributes_copy listed =
        replacing ? read_attribute_names(job.old.fd, names) : attributes_copy::none_here;
    if (listed == attributes_copy::not_kept)
        return learned(refused, temporary);
    if (listed == attributes_copy::failed)
        return replace_status::cannot_write;
    if (!create_temporary(temporary, replacing ? 0600 : 0666)) {
        if (!no_new_file_allowed(errno))
            return replace_status::cannot_write;
        return learned(job.facts.no_new_file, temporary);
    }
    const int fd = temporary.fd;
    bool not_given = false;
    const bool ok = (!replacing || give_owner(fd, job.status, not_given))
        && write_content(fd, job.data, job.size);
    attributes_copy copied = attributes_copy::copied;
    if (ok && listed == attributes_copy::copied)
        copied = copy_extended_attributes(job.old.fd, names, fd);
    not_given = not_given || copied == attributes_copy::not_kept;
    const bool given = ok && copied != attributes_copy::not_kept
        && copied != attributes_copy::failed
        && (replacing ? give_mode(fd, job.status.st_mode & 07777, not_given, written)
                      : fstat(fd, &written) == 0);
    if (not_given)
        return learned(refused, temporary);
    if (!given || !flush_to_disk(fd))
        return replace_status::cannot_write;
    return std::nullopt;
}

// What the name holds after a rename that reported success.
enum class name_holds {
    new_file,  // the temporary file, renamed: the rename carried
    other,     // something else (the old content, where the rename did not carry)
    nothing,   // no file at all
    unknown,   // the look, or the flush after a rename that carried, failed
};

// Looks at the name after a rename that reported success: for the written
// file where inode numbers tell, else for its content; and flushes the
// folder where the rename carried. A folder that cannot be read is flushed
// through its file system, by the name opened again.
name_holds check_and_flush(const replace_job& job, const struct stat& written)
{
    struct stat now {};
    if (job.file_system.numbers_files && job.folder.is_open()) {
        if (lstat(job.file, &now) != 0)
            return errno == ENOENT ? name_holds::nothing : name_holds::unknown;
        if (!same_file(now, written))
            return name_holds::other;
        return flush_folder(job.folder, -1) ? name_holds::new_file : name_holds::unknown;
    }
    file_guard named{open_without_waiting_on_a_fifo(job.file, O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    if (!named.is_open())
        return errno == ENOENT ? name_holds::nothing : name_holds::unknown;
    bool carried = false;
    if (fstat(named.fd, &now) != 0)
        return name_holds::unknown;
    if (job.file_system.numbers_files)
        carried = same_file(now, written);
    else if (!holds_exactly(named.fd, job.data, job.size, carried))
        return name_holds::unknown;
    const bool flushed = !carried || flush_folder(job.folder, named.fd);
    if (!close_keeping_first_error(named, flushed))
        return name_holds::unknown;
    return carried ? name_holds::new_file : name_holds::other;
}

attempt rename_once_more(replace_job& job, const struct stat& written, temporary_file& temporary,
                         int cause, bool tried_again);

// Checks a rename that reported success. Where the file system did not
// carry it out (the name still holds the old content, or a missing file's
// name nothing), the temporary file goes, if it is still there, and the
// route is asked again. Where an existing file's name holds nothing, the
// temporary file may be the one copy of the content: it is never removed
// then (rename_once_more).
attempt after_rename(replace_job& job, const struct stat& written, temporary_file& temporary,
                     bool tried_again = false)
{
    const name_holds held = check_and_flush(job, written);
    if (held == name_holds::unknown)
        return replace_status::cannot_write;
    if (held == name_holds::new_file)
        return replace_status::replaced;
    if (held == name_holds::nothing && job.facts.exists)
        return rename_once_more(job, written, temporary, ENOENT, tried_again);
    job.facts.renames_lose_content = true;
    if (unlink(temporary.name) == 0 || errno == ENOENT)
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
// unlinks the name before its rename): the rename is tried once more, and
// where that fails, or leaves the name empty again, the temporary file is
// kept, with errno `cause`.
attempt rename_once_more(replace_job& job, const struct stat& written, temporary_file& temporary,
                         int cause, bool tried_again)
{
    if (!tried_again && rename_temporary(temporary, job.file))
        return after_rename(job, written, temporary, true);
    return keep_as_the_one_copy(temporary, cause);
}

// After a refused rename. Where the name still holds the old file (or, for
// a missing one, nothing of this call's), the temporary file goes; a name
// that is a mount point (EBUSY), on another mount (EXDEV), or held open by
// another client of a share that will not replace it (EEXIST, smbnetfs) is
// a fact learned. Where the look does not find the old file (the same file
// where inode numbers tell, any file where they do not), the temporary file
// is never removed: where the name holds nothing or cannot be looked at,
// the rename is tried once more; where it holds another file, that file is
// left alone.
attempt after_refused_rename(replace_job& job, const struct stat& written,
                             temporary_file& temporary)
{
    const int cause = errno;
    struct stat now {};
    if (job.facts.exists && lstat(job.file, &now) != 0)
        return rename_once_more(job, written, temporary, cause, false);
    if (job.facts.exists && job.file_system.numbers_files && !same_file(now, job.status))
        return keep_as_the_one_copy(temporary, cause);
    const bool not_replaceable = cause == EBUSY || cause == EXDEV || cause == EEXIST;
    errno = cause;
    if (not_replaceable)
        return learned(job.facts.name_not_replaceable, temporary);
    remove_temporary(temporary);
    return replace_status::cannot_write;
}

// Renames the written temporary file over the name and checks the result.
// Both files are closed first: exfat-fuse cannot rename over a file that is
// held open under another case of its name, and smbnetfs cannot rename a
// file that is open.
attempt move_into_place(replace_job& job, temporary_file& temporary, const struct stat& written)
{
    if (job.old.is_open())
        close_keeping_first_error(job.old, true);
    if (!close_temporary(temporary))
        return replace_status::cannot_write;
    if (!rename_temporary(temporary, job.file))
        return after_refused_rename(job, written, temporary);
    return after_rename(job, written, temporary);
}

attempt replace_by_rename(replace_job& job, temporary_file& temporary)
{
    // The written file's identity, for the check after the rename.
    struct stat written {};
    const attempt ready = write_temporary(job, temporary, written);
    if (ready || job.facts.no_new_file || job.facts.attributes_not_givable)
        return ready;
    return move_into_place(job, temporary, written);
}

replace_status replace(const char* path, const void* data, std::size_t size)
{
    replace_job job(path, data, size);
    if (!open_old_file(job))
        return job.facts.exists ? replace_status::cannot_write : replace_status::cannot_open;
    learn_file_facts(job);
    temporary_file temporary;
    // Until the folder's facts are known, a file is renamed over or refused.
    if (route_for(job.facts) == replace_route::rename_over && !learn_folder_facts(job, temporary))
        return replace_status::cannot_write;
    // Each fact learned by trying changes the route; four are more than
    // any replace learns.
    for (int asked = 0; asked < 4; ++asked) {
        switch (route_for(job.facts)) {
        case replace_route::rename_over:
            if (const attempt done = replace_by_rename(job, temporary))
                return *done;
            break;
        case replace_route::rewrite_in_place:
            return rewrite_in_place(job);
        case replace_route::create_directly:
            return create_directly(job);
        case replace_route::cannot_open:
            return replace_status::cannot_open;
        case replace_route::cannot_write:
            return replace_status::cannot_write;
        }
    }
    return replace_status::cannot_write;
}

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    const replace_signals signals;
    return replace(path, data, size);
}
