#pragma once

// The rules for files in a directory another user may write: that user
// can link, rename and plant names there, so what a file's mode and links
// say is trusted only as far as that user could not have arranged it.

#include <sys/stat.h>

// What a writer of the directory must be able to do to the file.
enum class file_access { read, write };

// Whether a user other than this process's user and root may write the
// directory open as `at` (a descriptor, or AT_FDCWD) with status
// `directory`: its group or everyone may, another owner may, or its ACL
// names another user or group who may (an ACL that cannot be read counts
// as one that does).
bool others_may_write(int at, const struct stat& directory);

// Whether the other hard links of the file `fd`, with status `file`, in the
// directory open as `at`, are none that another user could have made to a
// file they may not `access`: the file has no other link, or its directory
// is written by no one else, or the kernel lets no one link a file they
// could not read and write (fs.protected_hardlinks), or everyone who may
// write the directory may `access` the file anyway.
bool other_links_trusted(int at, int fd, const struct stat& file, file_access access);

// Whether the file `fd`, with status `file`, is set-user-ID, set-group-ID,
// or has a file capability, in the directory open as `at`, which another
// user may write: no data image is one, and another user may have renamed
// a program of root's there.
bool set_id_in_shared_directory(int at, int fd, const struct stat& file);
