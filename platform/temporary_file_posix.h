#pragma once

// The temporary file of the POSIX replace: one unit, whose state the
// signal handlers read. Its life:
//
//   unused --name--> named --create--> open --close--> closed --rename--> renamed
//                                        |               |                   |
//                                        +----remove-----+--> removed        |
//                                                        +--keep--> kept <---+
//
// While it is open or closed the file exists under its name: SIGINT,
// SIGHUP and SIGTERM remove it then, before they end the process, and so
// does the object's end, on every way out of the replace. They are held
// back from just before its create until its state is recorded, so that
// none misses it. A removal that fails leaves it closed, still to be
// removed. Kept is the one copy of the content left, where a rename took
// the old file away and failed, or left the name empty.
//
// The name is ".NAME.XXXXXX" beside the file, in the directory held open as
// `at`, the X's random, with NAME shortened at a UTF-8 character's start
// where the whole would be longer than a name may be. The file is created
// with O_CREAT | O_EXCL | O_NOFOLLOW: no existing file or link is followed.
// It is removed only while its name still holds the file created (the same
// inode, where `numbered`; else a regular file), so that a name another
// user put in its place is left alone.

#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <sys/types.h>

#include "file_io_posix.h"

enum class temporary_state { unused, named, open, closed, renamed, removed, kept };

struct temporary_file {
    int at = AT_FDCWD; // its directory
    char name[path_capacity] = {};
    int fd = -1;
    temporary_state state = temporary_state::unused;
    bool numbered = true; // the file system's inode numbers tell a file
    dev_t device = 0;     // of the file created
    ino_t inode = 0;

    temporary_file() = default;
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
};

// unused -> named: the pattern beside the file named `file` in the
// directory `at`. False (ENAMETOOLONG) where it does not fit.
bool name_temporary(temporary_file& temporary, int at, const char* file);
// named -> open: created exclusively with `mode` under a fresh random name.
bool create_temporary(temporary_file& temporary, mode_t mode);
// open -> closed. False where the close failed; the file is closed anyway.
bool close_temporary(temporary_file& temporary);
// closed -> renamed, over the name `file` in its directory; where not
// `replacing` (the file was missing), only where the name still holds
// nothing (EEXIST otherwise), on systems that can tell.
bool rename_temporary(temporary_file& temporary, const char* file, bool replacing = true);
// open or closed -> removed, keeping errno. False where it is still there.
bool remove_temporary(temporary_file& temporary);
// renamed -> removed, where a rename that reported success left the file
// under its own name. False where it is still there.
bool remove_after_rename(temporary_file& temporary);
// closed or renamed -> kept: a rename that left the name empty may not have
// taken effect.
void keep_temporary(temporary_file& temporary);

// The process's signal actions while a file is replaced: SIGXFSZ ignored,
// so that a file-size limit fails a write (EFBIG) and the failure is said;
// SIGINT, SIGHUP and SIGTERM (where not ignored) removing the temporary
// file that exists before they end the process. The old actions come back
// when this goes.
class replace_signals {
public:
    replace_signals();
    ~replace_signals();
    replace_signals(const replace_signals&) = delete;
    replace_signals& operator=(const replace_signals&) = delete;

private:
    static constexpr std::size_t ending_count = 3;
    bool ignoring_ = false;
    struct sigaction previous_size_action_ {};
    bool installed_[ending_count] = {};
    struct sigaction previous_[ending_count] = {};
};
