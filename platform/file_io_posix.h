#pragma once

// The plain file steps of the POSIX replace, and what the platform code
// shares: an operation a file system lacks, owning a descriptor, writing
// and flushing a whole content, the in-place rewrite's truncation and mode,
// names in fixed buffers, a file's status, and reading a content back.

#include <cerrno>
#include <cstddef>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "file_guard.h"
#include "held_file.h"

// Fixed buffers: the tools allocate nothing, and their paths are short.
constexpr std::size_t path_capacity = PATH_MAX;

// The file system has no such operation (FAT has no Unix owner, mode or
// extended attributes; some FUSE and network file systems cannot flush a
// directory).
inline bool not_supported(int error)
{
    // ENOTSUP and EOPNOTSUPP are one value on Linux but not everywhere.
    return error == ENOSYS || error == EOPNOTSUPP
#if ENOTSUP != EOPNOTSUPP
        || error == ENOTSUP
#endif
        ;
}

// Whether a failed create says the directory or its file system allows no
// new file (ENOENT: the directory itself is gone; ENAMETOOLONG: it takes
// shorter names than this one; ENOSPC or EDQUOT: no inode left, or none in
// the quota; ENOKEY: an encrypted directory whose key is not loaded).
bool no_new_file_allowed(int error);

// Whether the file system that holds the directory `at` (a descriptor, or
// AT_FDCWD) has run out of inodes only: it counts them (btrfs and an
// unlimited tmpfs do not), none is left, and blocks are (to this process:
// root may use the reserved ones). A create's ENOSPC means that, or a full
// disk, where no rewrite should be tried.
bool only_inodes_ran_out(int at);

// Closes the file that `file` holds after a step that succeeded or not
// (`ok`), and returns whether both did; errno keeps the first failure's cause.
bool close_keeping_first_error(file_guard& file, bool ok);

// Writes the whole `size` bytes at `data` at the start of the file `fd`.
bool write_content(int fd, const void* data, std::size_t size);

// Flushes the file `fd` to the disk itself (on macOS, past the drive's
// cache too, where the file system takes F_FULLFSYNC).
bool flush_to_disk(int fd);

// Puts back the set-id bits of `mode` that a write cleared (it does so for
// a process without CAP_FSETID). Only the owner may: for anyone else the
// kernel has taken them, and the new content stands.
bool restore_mode(int fd, mode_t mode);

// Truncates the file `fd` to `size` bytes, where it is longer. A file already
// that long is left alone: fusefat refuses a truncation that changes nothing
// (Mounted/FileSystems.BothToolsWorkOrSayWhy/fat).
bool truncate_to(int fd, std::size_t size);

// Copies `from` into `to`, or its directory ("." where it names none) with
// `directory_only`; false (ENAMETOOLONG) where it does not fit.
bool copy_name(const char* from, char (&to)[path_capacity], bool directory_only = false);

// Copies the file name `from` into `to`; false where it does not fit.
bool copy_file_name(const char* from, char (&to)[file_name_capacity]);

// Whether `a` and `b` are the same name to a file system that ignores the
// case of ASCII letters.
bool same_but_for_ascii_case(const char* a, const char* b);

// Copies `name` into `swapped` (of `capacity`) with the case of every ASCII
// letter swapped; false where it has no letter, or does not fit.
bool swap_ascii_case(const char* name, char* swapped, std::size_t capacity);

// The status of the file `fd`, or of `name` in the directory `at` (with
// fstatat's flags), as fstat() and fstatat() give it; also where a filter
// refuses statx with EPERM (older container runtimes did), on which 32-bit
// C libraries with 64-bit times build both.
bool status_of(int fd, struct stat& status);
bool status_at(int at, const char* name, struct stat& status, int flags);

// Whether `a` and `b` are the status of one file.
inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads the first bytes of the file `fd`, up to `capacity`, into `buffer`
// (pread: its offset stays), and sets `count` to how many there were.
bool read_at_start(int fd, unsigned char* buffer, std::size_t capacity, std::size_t& count);

// Sets `same` to whether the file `fd` holds exactly the `size` bytes at
// `data`. False where it cannot be read.
bool holds_exactly(int fd, const void* data, std::size_t size, bool& same);
