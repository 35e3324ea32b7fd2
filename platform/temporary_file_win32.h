#pragma once

// The temporary file of the Windows replace: one unit with the states of
// the POSIX one (temporary_file_posix.h):
//
//   unused --create--> open --move--> moved
//   open or moved --keep--> kept
//   open --remove--> removed (closed, where the removal fails)
//
// While it is open or closed the file exists under its name, and the
// object's end removes it, on every way out of the replace. A removal
// closes the handle first; one that fails leaves it closed. Kept is the one
// copy of the content left, where a move took the old file away and
// failed, or left the name empty.
//
// It stays open from its creation through the move: shared with no one
// but a program that opens it only to delete or rename it (MoveFileExW
// does), so that a program that opens every new file without sharing its
// deletion (a sync client, a backup agent, a scanner) cannot open it at
// all, and so cannot make the move fail. Its own handle has DELETE access,
// which is what keeps such a program out; it is never opened with
// FILE_FLAG_DELETE_ON_CLOSE, which would delete the level once moved
// (Holds/Win32NewFileWatchers).
//
// Ctrl-C, Ctrl-Break, a closed console window, a logoff and a shutdown end
// the process through the console's control handler (replace_console_events
// below), which Windows runs on a thread of its own. It removes the file
// only between the replace's steps: each step that works on the file or on
// the old one (making and writing the temporary file, one move attempt, its
// removal, the in-place rewrite and its put-back) runs as an
// uninterrupted_step, which the handler waits for. The handler never lets
// the main thread take another step, so nothing it removes is used again;
// Windows' own handler then ends the process with STATUS_CONTROL_C_EXIT.
//
// The name is ".NAME." and eight hex digits beside the file; the file is
// created with CREATE_NEW (no existing file or link is followed). A move or
// a removal that another program's hold refuses (a scanner or an indexer
// holding the old file, or a kernel filter the new one) is retried for
// about a second.

#include "file_io_win32.h"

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

// How the creation went: made, no name fits or the directory allows no new
// file, or another failure.
enum class temporary_creation { made, not_creatable, failed };

// unused -> open: created beside `file`, exclusively under a fresh name,
// with `attributes` and `security` (none: what the directory gives), open for
// `access` and DELETE.
temporary_creation create_temporary(temporary_file& temporary, const wchar_t* file, DWORD access,
                                    DWORD attributes, SECURITY_ATTRIBUTES* security);
// open -> moved, over `file` with `flags`; a handle still open
// is closed once the file is moved, and a failure of that close fails the
// call, the file moved.
bool move_temporary(temporary_file& temporary, const wchar_t* file, DWORD flags);
// open or closed -> removed, keeping the last error. False where it is
// still there.
bool remove_temporary(temporary_file& temporary);
// open or moved -> kept: a move that left the name empty may not
// have taken effect. A handle still open is closed.
void keep_temporary(temporary_file& temporary);

// A step of the replace that a console event lets finish before the
// process ends: it holds the steps' lock while it lives.
class uninterrupted_step {
public:
    uninterrupted_step();
    ~uninterrupted_step();
    uninterrupted_step(const uninterrupted_step&) = delete;
    uninterrupted_step& operator=(const uninterrupted_step&) = delete;
};

// The console control handler that removes the temporary file, installed
// while a file is replaced and taken away again with this object.
class replace_console_events {
public:
    replace_console_events();
    ~replace_console_events();
    replace_console_events(const replace_console_events&) = delete;
    replace_console_events& operator=(const replace_console_events&) = delete;

private:
    bool installed_ = false;
};
