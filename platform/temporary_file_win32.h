#pragma once

// The temporary file of the Windows replace: one unit with the states of
// the POSIX one (temporary_file_posix.h):
//
//   unused --create--> open --close--> closed --move--> moved
//                        |               |
//                        +----remove-----+--> removed
//                                        +--keep--> kept
//
// While it is open or closed the file exists under its name, and the
// object's end removes it, on every way out of the replace. A removal that
// fails leaves it closed. Kept is the one copy of the content left, where a
// move took the old file away and failed.
//
// The name is ".NAME." and eight hex digits beside the file; the file is
// created with CREATE_NEW (no existing file or link is followed), shared
// with no one. A move or a removal that another program's hold refuses (a
// scanner or an indexer holding the new file) is retried for about a
// second.

#include "file_io_win32.h"
#include "wide_path_win32.h"

enum class temporary_state { unused, open, closed, moved, removed, kept };

struct temporary_file {
    wchar_t (&name)[path_capacity];
    file_guard file;
    temporary_state state = temporary_state::unused;

    // `storage` holds the name: static, as the tools allocate nothing.
    explicit temporary_file(wchar_t (&storage)[path_capacity]) : name(storage) {}
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
};

// How the creation went: made, no name fits or the folder allows no new
// file, or another failure.
enum class temporary_creation { made, not_creatable, failed };

// unused -> open: created beside `file`, exclusively under a fresh name,
// with `attributes` and `security` (none: what the folder gives), open for
// `access`.
temporary_creation create_temporary(temporary_file& temporary, const wchar_t* file,
                                    DWORD access, DWORD attributes,
                                    SECURITY_ATTRIBUTES* security);
// open -> closed, after a step that succeeded or not (`ok`): false where
// either failed, keeping the first cause.
bool close_temporary(temporary_file& temporary, bool ok);
// closed -> moved, over `file` with `flags`.
bool move_temporary(temporary_file& temporary, const wchar_t* file, DWORD flags);
// open or closed -> removed, keeping the last error. False where it is
// still there.
bool remove_temporary(temporary_file& temporary);
// closed -> kept.
void keep_temporary(temporary_file& temporary);
