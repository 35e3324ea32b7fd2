#include "file_io_posix.h"
#include "file_probes_posix.h"
#include "held_file_posix.h"
#include "replace_job_posix.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

// The routes that make no temporary file: the held file rewritten where it
// is, through its own descriptor and never one opened by name, and a missing
// file created exclusively under its name.

namespace {

// Where inode numbers do not tell files apart, a read-only look by name
// confirms that the name holds what was written.
bool name_holds_written(const replace_job& job)
{
    const held_file& target = job.target;
    if (target.file_system.numbers_files)
        return true;
    const file_guard named{
        open_at_without_waiting(target.at(), rename_name(target), O_RDONLY | O_NOCTTY)};
    bool same = false;
    return named.is_open() && holds_exactly(named.fd, job.data, job.size, same) && same;
}

// The bytes an in-place rewrite overwrites, kept to be put back where it
// fails once it has begun: up to 64 KiB, so all of a data image (static:
// the tools allocate nothing).
unsigned char overwritten[65536];
std::size_t overwritten_count = 0;
bool overwritten_known = false;

// Keeps the start of the open file `fd`, where it can be read.
void keep_overwritten(int fd)
{
    overwritten_known = read_at_start(fd, overwritten, sizeof overwritten, overwritten_count);
}

// Puts the kept bytes back over the file `fd`, and its length where it was
// no longer than they are; errno keeps the failure's cause.
void put_back(int fd)
{
    const int cause = errno;
    if (overwritten_known && write_content(fd, overwritten, overwritten_count)
        && overwritten_count < sizeof overwritten)
        truncate_to(fd, overwritten_count);
    (void)flush_to_disk(fd);
    errno = cause;
}

} // namespace

replace_status rewrite_in_place(replace_job& job)
{
    held_file& target = job.target;
    // The report names the name: it must still hold the held file.
    struct stat now {};
    if (look_at_name(target, rename_name(target), now) != name_look::held_file)
        return replace_status::cannot_open;
    // Once a rename took effect, nothing opened by name is written.
    switch (open_held_for_writing(target,
                                  job.renamed ? reopen::by_descriptor_only : reopen::or_by_name)) {
    case held_open::opened:
        break;
    case held_open::refused:
    case held_open::failed:
        return replace_status::cannot_write;
    }
    // The new bytes go in before anything is truncated, so a failure part way
    // never leaves the file shorter than its new content; and where one
    // fails once it has begun (a file system that refuses the write, or
    // says it failed though it stored it), the old bytes go back.
    const int fd = target.file.fd;
    keep_overwritten(fd);
    const bool ok = write_content(fd, job.data, job.size) && truncate_to(fd, job.size)
        && restore_mode(fd, target.status.st_mode & 07777) && flush_to_disk(fd);
    if (!ok)
        put_back(fd);
    if (!close_keeping_first_error(target.file, ok) || !name_holds_written(job))
        return replace_status::cannot_write;
    return replace_status::replaced;
}

replace_status create_directly(replace_job& job)
{
    const held_file& target = job.target;
    file_guard created{openat(target.at(), target.name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    // A look after a rename that reported success may have answered
    // ENOENT falsely (a FUSE daemon, a network file system can): the name
    // taken since is then the file written.
    if (!created.is_open() && errno == EEXIST && job.renamed)
        return name_holds_the_written_file(job) ? replace_status::replaced
                                                : replace_status::cannot_write;
    if (!created.is_open())
        return no_new_file_allowed(errno) || errno == EEXIST ? replace_status::cannot_open
                                                             : replace_status::cannot_write;
    const bool ok = write_content(created.fd, job.data, job.size) && flush_to_disk(created.fd)
        && flush_directory(target, created.fd);
    return close_keeping_first_error(created, ok) ? replace_status::replaced
                                                  : replace_status::cannot_write;
}

bool flush_directory(const held_file& target, int new_file)
{
    if (!target.listable)
        return flush_file_system(new_file);
    // EINVAL is what Linux says for a directory that cannot be flushed on its
    // own; some file systems (network and FUSE ones) say EBADF for a fsync
    // of a directory opened read-only, which is the only way to open one
    // (the fault suite's fixed outcomes, crash/fault_test.cpp). On
    // macOS the directory gets F_FULLFSYNC, as the file does.
    return flush_to_disk(target.directory.fd) || errno == EINVAL || errno == EBADF
        || not_supported(errno);
}
