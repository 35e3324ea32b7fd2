#include "shared_folder_posix.h"
#include "file_io_posix.h"
#include "file_probes_posix.h"

#include <unistd.h>

// Who may write a directory is read from its mode: where it has an ACL, its
// group bits are the ACL's mask, and no named user or group may write it
// unless the mask lets them, so a directory whose group may not write it
// is written by no one named either. Only the question of whether all of
// its writers may also reach a file reads the ACLs themselves.

namespace {

// The permission bits (04 read, 02 write) `access` asks for.
mode_t wanted_bits(file_access access) { return access == file_access::read ? 04 : 02; }

// Whether everyone who may write the directory open as `at`, with status
// `directory`, may `access` the file `fd` with status `file`: its owner, as
// the file's owner, this process's user or root; its group, as the file's
// group; everyone else, and every user or group its ACL names, as
// everyone. An ACL that cannot be read grants nothing.
bool every_writer_may(int at, int fd, const struct stat& file, const struct stat& directory,
                      file_access access)
{
    const mode_t bits = wanted_bits(access);
    acl_grants directory_acl;
    acl_grants file_acl;
    if (!read_acl_grants(at, directory_acl) || !read_acl_grants(fd, file_acl))
        return false;
    const bool everyone_may = (file.st_mode & bits) != 0;
    const mode_t file_group = file_acl.extended ? file_acl.group_bits : (file.st_mode >> 3) & 07;
    const mode_t directory_group =
        directory_acl.extended ? directory_acl.group_bits : (directory.st_mode >> 3) & 07;
    const bool owner_may = everyone_may || directory.st_uid == geteuid() || directory.st_uid == 0
        || (directory.st_uid == file.st_uid && ((file.st_mode >> 6) & bits) != 0);
    const bool group_may = everyone_may || (directory_group & 02) == 0
        || (directory.st_gid == file.st_gid && (file_group & bits) != 0);
    const bool named_may = everyone_may || !directory_acl.others_write;
    const bool others_may = everyone_may || (directory.st_mode & S_IWOTH) == 0;
    return owner_may && group_may && named_may && others_may;
}

} // namespace

bool others_may_write(int, const struct stat& directory)
{
    const bool owner_is_another = directory.st_uid != geteuid() && directory.st_uid != 0;
    return (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0
        || (owner_is_another && (directory.st_mode & S_IWUSR) != 0);
}

bool other_links_trusted(int at, int fd, const struct stat& file, file_access access)
{
    // A directory's links are its own entries.
    if (file.st_nlink <= 1 || S_ISDIR(file.st_mode))
        return true;
    struct stat directory {};
    if (!status_at(at, ".", directory, 0))
        return false;
    return !others_may_write(at, directory) || hard_links_protected()
        || every_writer_may(at, fd, file, directory, access);
}

bool set_id_in_shared_directory(int at, int fd, const struct stat& file)
{
    // A capability serves only a file that can be run; the directory is
    // looked at only for a file that is set-id or capable.
    const bool set_id = (file.st_mode & (S_ISUID | S_ISGID)) != 0
        || ((file.st_mode & 0111) != 0 && has_file_capability(fd));
    struct stat directory {};
    return set_id && (!status_at(at, ".", directory, 0) || others_may_write(at, directory));
}
