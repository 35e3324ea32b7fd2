#include "extended_attributes_posix.h"
#include "file_io_posix.h"
#include "file_probes_posix.h"
#include "held_file_posix.h"
#include "replace_job_posix.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The rename route: the temporary file (temporary_file_posix.h) is created
// with mode 0666 where there is no old file, so that the kernel applies the
// umask or the directory's default ACL exactly as for a plain
// open(O_CREAT, 0666); over an old file it is created 0600 and given the
// old file's mode at the end. The held file stays held across the rename,
// so the check after it can tell the held file from any other.

namespace {

using attempt = replace_attempt;

// How writing the temporary file came out.
enum class written {
    complete,   // written, given the old file's metadata, flushed
    fact_found, // a fact found by trying (recorded): the route is asked again
    refused,    // the name no longer holds the held file: cannot_open
    failed,     // cannot_write
};

// Records a fact found by trying.
written found(bool& fact)
{
    fact = true;
    return written::fact_found;
}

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

// Gives the temporary file `fd`, with the content written, the old file's
// extended attributes (listed as `names`), DOS attributes and mode, in
// that order (an ACL sets the group bits from its mask), and sets
// `written_status`. False where one failed; `not_set` where one was refused.
bool copy_metadata(const replace_job& job, int fd, attributes_copy listed,
                   const attribute_names& names, bool& not_set, struct stat& written_status)
{
    const held_file& target = job.target;
    attributes_copy copied = attributes_copy::copied;
    if (listed == attributes_copy::copied)
        copied = copy_extended_attributes(target.file.fd, names, fd);
    not_set = not_set || copied == attributes_copy::not_kept
        || (target.dos_attributes_known && !set_dos_attributes(fd, target.dos_attributes));
    if (copied == attributes_copy::not_kept || copied == attributes_copy::failed)
        return false;
    return job.facts.exists ? copy_mode(fd, target.status.st_mode & 07777, not_set, written_status)
                            : status_of(fd, written_status);
}

// Creates the temporary file, writes the content, copies the old file's
// metadata (when there is one) and fsyncs it. The old file's extended
// attributes are listed first: an I/O error there (a network share's client
// that fails) fails the call before anything is made. A change of owner
// clears set-id bits and file capabilities, and so does a write: so owner,
// content, then the rest.
written write_temporary(replace_job& job, temporary_file& temporary, struct stat& status)
{
    held_file& target = job.target;
    replace_facts& f = job.facts;
    attribute_names names;
    const attributes_copy listed = f.exists && !target.file_system.attribute_listing_fails
        ? read_attribute_names(target.file.fd, names)
        : attributes_copy::none_here;
    if (listed == attributes_copy::not_kept)
        return found(f.metadata_refused);
    if (listed == attributes_copy::failed)
        return written::failed;
    // The one look before anything is made: the name still holds the held
    // file.
    struct stat named {};
    if (f.exists && look_at_name(target, target.name, named) != name_look::held_file)
        return written::refused;
    if (!create_temporary(temporary, f.exists ? 0600 : 0666)) {
        // ENOSPC is no inode left, or a full disk, where a rewrite in place
        // would fail as well, and may fail after the file system stored it.
        const bool full_disk = errno == ENOSPC && !only_inodes_ran_out(target.at());
        if (!no_new_file_allowed(errno) || full_disk)
            return written::failed;
        return found(f.no_new_file);
    }
    const int fd = temporary.fd;
    bool not_set = false;
    const bool ok = (!f.exists || copy_owner(fd, target.status, not_set))
        && write_content(fd, job.data, job.size)
        && copy_metadata(job, fd, listed, names, not_set, status);
    if (not_set)
        return found(f.metadata_refused);
    return ok && flush_to_disk(fd) ? written::complete : written::failed;
}

// What the name holds after a rename that reported success.
enum class after_rename_found {
    new_file, // the temporary file, renamed: the rename took effect
    held,     // the held file still, or its bytes: the rename did not take effect
    nothing,  // no file at all
    stranger, // a file that is neither: another's, put there meanwhile
    unknown,  // the look, or the flush after a rename that took effect, failed
};

// Where inode numbers do not tell: opens the name for reading, never
// following a link, and tells by content: the new bytes, or the held
// file's first bytes as read; a non-regular file, one on another device,
// or other bytes are a stranger's.
after_rename_found look_by_content(const replace_job& job, const struct stat& written_status)
{
    const held_file& target = job.target;
    file_guard named{
        open_at_without_waiting(target.at(), rename_name(target), O_RDONLY | O_NOCTTY)};
    struct stat now {};
    if (!named.is_open())
        return errno == ENOENT ? after_rename_found::nothing : after_rename_found::unknown;
    if (!status_of(named.fd, now))
        return after_rename_found::unknown;
    if (!S_ISREG(now.st_mode) || now.st_dev != written_status.st_dev)
        return after_rename_found::stranger;
    bool is_new = false;
    bool is_held = false;
    if (!holds_exactly(named.fd, job.data, job.size, is_new)
        || (!is_new && job.facts.exists && !holds_first_bytes(target, named.fd, is_held)))
        return after_rename_found::unknown;
    if (is_held)
        return after_rename_found::held;
    if (!is_new)
        return after_rename_found::stranger;
    const bool flushed = flush_directory(target, named.fd);
    return close_keeping_first_error(named, flushed) ? after_rename_found::new_file
                                                     : after_rename_found::unknown;
}

// Looks at the name in the held directory after a rename that reported
// success, never following a link, and flushes the directory where the
// rename took effect. A directory that cannot be read is flushed through
// its file system, by the new file opened under its name.
after_rename_found check_and_flush(const replace_job& job, const struct stat& written_status)
{
    const held_file& target = job.target;
    if (!target.file_system.numbers_files)
        return look_by_content(job, written_status);
    struct stat now {};
    const name_look look = look_at_name(target, rename_name(target), now);
    if (look == name_look::nothing)
        return after_rename_found::nothing;
    if (look == name_look::failed)
        return after_rename_found::unknown;
    if (look == name_look::held_file)
        return after_rename_found::held;
    if (!same_file(now, written_status))
        return after_rename_found::stranger;
    if (!target.listable)
        return look_by_content(job, written_status);
    return flush_directory(target, -1) ? after_rename_found::new_file
                                       : after_rename_found::unknown;
}

// Keeps the temporary file, which may be the one copy of the content, and
// fails the call with errno `cause`.
attempt keep_as_the_one_copy(replace_job& job, temporary_file& temporary, int cause)
{
    keep_temporary(temporary);
    (void)copy_file_name(temporary.name, job.target.kept_copy);
    errno = cause;
    return replace_status::cannot_write;
}

attempt after_rename(replace_job& job, const struct stat& written_status,
                     temporary_file& temporary, bool tried_again);

// Where the old file's name holds nothing after a rename, or cannot even be
// looked at, the temporary file may be the one copy of the content (smbnetfs
// unlinks the name before its rename; Shimmed/OddRenames): the rename is
// tried once more, and where that fails, or leaves the name empty again, the
// temporary file is kept, with errno `cause`.
attempt rename_once_more(replace_job& job, const struct stat& written_status,
                         temporary_file& temporary, int cause, bool tried_again)
{
    if (!tried_again && rename_temporary(temporary, rename_name(job.target))) {
        job.renamed = true;
        return after_rename(job, written_status, temporary, true);
    }
    return keep_as_the_one_copy(job, temporary, cause);
}

// Checks a rename that reported success. Where it did not take effect (the
// name still holds the held file, or a missing file's name nothing), the
// temporary file goes, if it is still there, and the route is asked again:
// the held file is rewritten in place. A name that holds another file fails
// the call, and nothing more is touched: nothing under it is the tool's.
attempt after_rename(replace_job& job, const struct stat& written_status,
                     temporary_file& temporary, bool tried_again = false)
{
    const after_rename_found found = check_and_flush(job, written_status);
    if (found == after_rename_found::stranger)
        errno = EEXIST;
    if (found == after_rename_found::unknown || found == after_rename_found::stranger)
        return replace_status::cannot_write;
    if (found == after_rename_found::new_file)
        return replace_status::replaced;
    if (found == after_rename_found::nothing && job.facts.exists)
        return rename_once_more(job, written_status, temporary, ENOENT, tried_again);
    job.facts.renames_lose_content = true;
    if (remove_after_rename(temporary))
        return std::nullopt;
    return replace_status::cannot_write;
}

// After a refused rename. Where the name still holds the held file (or, for
// a missing one, nothing of this call's), the temporary file goes; a name
// that is a mount point (EBUSY), on another mount (EXDEV), or held open by
// another client of a share that will not replace it (EEXIST, smbnetfs) is
// a fact found by trying. Where the look does not find the held file, the
// temporary file is never removed: where the name holds nothing or cannot
// be looked at, the rename is tried once more; where it holds another file,
// that file is left alone.
attempt after_refused_rename(replace_job& job, const struct stat& written_status,
                             temporary_file& temporary)
{
    const int cause = errno;
    // A missing file's name that took a file meanwhile: the replace starts
    // once more, over that file.
    if (!job.facts.exists && cause == EEXIST && !job.facts.name_not_replaceable) {
        job.name_taken = true;
        remove_temporary(temporary);
        return replace_status::cannot_write;
    }
    struct stat now {};
    const name_look look = job.facts.exists
        ? look_at_name(job.target, rename_name(job.target), now)
        : name_look::nothing;
    if (job.facts.exists && (look == name_look::nothing || look == name_look::failed))
        return rename_once_more(job, written_status, temporary, cause, false);
    if (job.facts.exists && look == name_look::other)
        return keep_as_the_one_copy(job, temporary, cause);
    errno = cause;
    if (cause == EBUSY || cause == EXDEV || cause == EEXIST)
        return found_by_trying(job.facts.name_not_replaceable, temporary);
    remove_temporary(temporary);
    return replace_status::cannot_write;
}

} // namespace

attempt replace_by_rename(replace_job& job, temporary_file& temporary)
{
    held_file& target = job.target;
    if (!name_temporary(temporary, target.at(), rename_name(target))) {
        job.facts.temporary_name_too_long = true;
        return std::nullopt;
    }
    temporary.numbered = target.file_system.numbers_files;
    struct stat& written_status = job.written;
    switch (write_temporary(job, temporary, written_status)) {
    case written::complete:
        break;
    case written::fact_found:
        return remove_temporary(temporary) ? attempt{} : attempt{replace_status::cannot_write};
    case written::refused:
        remove_temporary(temporary);
        errno = ESTALE;
        return replace_status::cannot_open;
    case written::failed:
        remove_temporary(temporary);
        return replace_status::cannot_write;
    }
    if (!close_temporary(temporary))
        return replace_status::cannot_write;
    // The held file stays held across the rename, by a path descriptor
    // where an open one would stand in its way.
    hold_by_path_only(target);
    if (!rename_temporary(temporary, rename_name(target), job.facts.exists))
        return after_refused_rename(job, written_status, temporary);
    job.renamed = true;
    return after_rename(job, written_status, temporary);
}

bool name_holds_the_written_file(const replace_job& job)
{
    return job.renamed && check_and_flush(job, job.written) == after_rename_found::new_file;
}
