#pragma once

// What the POSIX replace asks the system about a file, its directory and their
// file system beyond what POSIX itself says: file_probes_linux.cpp on
// Linux, file_probes_generic.cpp elsewhere. Each probe answers from what is
// already open or from one cheap call, and reads a system table only where
// nothing cheaper tells. Where a system has no such probe, the probe
// answers "cannot tell", and each fact below says which answer that is and
// what the route then does.

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

#include "file_system_facts.h"

// Probes the file system that holds the open file or directory `fd`, or,
// where `fd` is -1, the directory `name`.
file_system_facts probe_file_system(int fd, const char* name);

// Probes the directory held as `at` (a descriptor, or AT_FDCWD), open for
// reading where `readable`, on `file_system`. False where even its status
// cannot be read.
bool probe_directory(int at, bool readable, const file_system_facts& file_system,
                     directory_facts& directory);

// Whether the owner or group of the file with status `old` shows as the
// kernel's overflow id in a user namespace that cannot map the real one (a
// rootless container): then the real owner can be neither known nor set.
// Asked only where the owner or group is not the process's own. Cannot
// tell: false.
bool owner_unknown_here(const struct stat& old);

// Whether this process may remove and rename other users' files in a sticky
// directory that is not its own (CAP_FOWNER). Cannot tell: no, and another
// user's file there is rewritten in place.
bool may_remove_others_files();

// Sets `name`, the name of a file in the directory held open for reading as
// `directory`, which may ignore case, to the one the directory itself lists for
// the file with status `old`; leaves it as it is where the directory cannot be
// listed or lists it as passed. Cannot tell: leaves it.
void use_name_as_listed(int directory, char* name, std::size_t capacity, const struct stat& old);

// Whether the kernel lets no one make a hard link to a file they could not
// write (Linux's fs.protected_hardlinks), so that another link to a file
// was made by someone who may write it. Read only for a file with other
// links. Cannot tell: no, and such a file is rewritten only where its
// directory's group or everyone may write it.
bool hard_links_protected();

// Whether a rename in a directory that cannot be opened (one that can be
// written but not read) can still be made durable: Linux flushes the whole
// file system (syncfs). Cannot tell: no, and an existing file there is
// rewritten in place, which its own flush makes durable; a missing one is
// created directly and flushed with flush_file_system.
bool can_flush_file_system();

// Flushes the whole file system that holds `fd`, for a directory that cannot
// be opened to be flushed itself. Cannot tell: sync(), which some systems'
// sync(2) pages say may return before the data is written.
bool flush_file_system(int fd);

// NTFS's DOS attributes (FILE_ATTRIBUTE_*), of a file on a file system that
// may hold them.
constexpr std::uint32_t dos_read_only = 0x1;
// Those that Windows lets a program set: read-only, hidden, system,
// archive, temporary, offline, not content-indexed.
constexpr std::uint32_t dos_settable = 0x3127;

// Reads the DOS attributes of the open file `fd` into `attributes`. False
// where it has none to tell. Cannot tell: false.
bool read_dos_attributes(int fd, std::uint32_t& attributes);

// Sets the DOS attributes `attributes` on the open file `fd`, and checks
// that it holds each settable one as set. Cannot tell: false, and the file is
// rewritten in place, which keeps them.
bool set_dos_attributes(int fd, std::uint32_t attributes);

// The status of `name` in the directory `at` (fstatat's flags), or, where
// `name` is null, of the open file `at` itself, by the
// kernel's call from before statx, where the C library's stat, built on
// statx, was refused: Linux on i386, where glibc with 64-bit times and
// musl ask statx first and take only ENOSYS for "not here"
// (Filters/RefusedCalls). Cannot tell:
// false, and the refusal stands (an "Unable to open" or "Unable to
// write").
bool status_by_older_call(int at, const char* name, struct stat& status, int flags);

// What the access ACL of an open file or directory adds to its mode, as far
// as the shared-folder rules ask (shared_folder_posix.h).
struct acl_grants {
    bool extended = false;     // it names users or groups beyond the mode's three
    mode_t group_bits = 0;     // then: the owning group's own entry (4 read, 2 write)
    bool others_write = false; // then: a user other than this process's and root, or
                               // a named group, may write (under the mask)
};

// Reads the access ACL of the open file or directory `fd` (also one held by
// an O_PATH descriptor) into `grants`. False where it cannot be read; a
// file with none, or a file system without ACLs, is no ACL. Cannot tell:
// no ACL.
bool read_acl_grants(int fd, acl_grants& grants);

// Whether the open file `fd` has a file capability (security.capability).
// Cannot tell: no.
bool has_file_capability(int fd);

// Opens the file held as `fd` (any descriptor, O_PATH too) again with
// `flags`, through the descriptor itself, never by a name (Linux:
// /proc/self/fd). -1 where the system cannot (ENOSYS; ENOENT without /proc).
// Cannot tell: -1, ENOSYS.
int reopen_held(int fd, int flags);

// Renames `from` to `to` in the directory `at` only where `to` names
// nothing, in one step (Linux: renameat2 with RENAME_NOREPLACE): EEXIST
// where it names something. Cannot tell: false, ENOSYS; a file system
// without it (NFS, older kernels, FUSE daemons) says EINVAL.
bool rename_without_replacing(int at, const char* from, const char* to);

// Holds the file open as `fd` by a new O_PATH descriptor of it, which no
// FUSE daemon sees as an open (Linux). Cannot tell: -1.
int path_only_hold(int fd);

// Fills `bytes` with `count` random bytes from the kernel; false where it
// has none to give.
bool random_bytes(unsigned char* bytes, std::size_t count);
