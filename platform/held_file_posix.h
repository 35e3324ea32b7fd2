#pragma once

// What the POSIX replace and reading do with a held file (held_file.h):
// find and open it once, answer the one question every later check asks,
// and open it for writing, or hold it by its path alone, through what is
// held, never by its name again.

#include <sys/stat.h>

#include "final_name_posix.h"
#include "held_file.h"
#include "read_file.h"

// Whether the file with status `now`, found under a name, is the held file:
// the same file where the file system's inode numbers tell, else a regular
// file on its device. The held file stays open, so its number cannot pass
// to another file meanwhile.
bool is_held_file(const held_file& file, const struct stat& now);

// What a look at a name in the held directory finds, never following a link.
enum class name_look {
    held_file, // the held file, by is_held_file
    other,     // another file, or a link
    nothing,   // no such name
    failed,    // the look itself failed (errno tells)
};
name_look look_at_name(const held_file& file, const char* name, struct stat& now);

// How an open of the held file came out.
enum class held_open {
    opened,  // done
    refused, // not permitted, or the file is not the one found: cannot_open
    failed,  // no descriptor left, or its status cannot be read: cannot_write
};

// Finds the file `path` finally names for reading, opens it from its
// directory (O_RDONLY, never waiting on a FIFO where FIFOs are refused,
// waiting out another's lease) and holds it in `file` with its status. The
// file opened must be the one the look found; a link or hard link that may
// not be trusted is refused before anything is read. `use` is what the
// directory is held for.
held_open hold_for_reading(const char* path, directory_use use, fifo fifos, held_file& file);

// Finds the file `path` names for a replace, with nothing read first: opens
// it for writing (and reading, where that is permitted and its content may
// be needed to tell it), or notes that the name holds nothing.
held_open hold_for_writing(const char* path, held_file& file);

// Opens the held file for writing (and reading), where it was opened only
// for reading or is held by its path alone, through the descriptor it is
// held by (Linux: /proc/self/fd). Where the system cannot, or the file was
// let go, and `by_name` allows (never once a rename took effect), by its
// name in the held directory, checked against the held file: the same
// inode where the held file is still open, its bytes where numbers do not
// tell. A copy-up (overlayfs) is the held file where the name then holds it
// and it holds the bytes read.
enum class reopen { by_descriptor_only, or_by_name };
held_open open_held_for_writing(held_file& file, reopen by_name);

// Holds the file by an O_PATH descriptor instead, where an open file may
// stand in a rename's way (file_system_facts::opens_block_renames); where
// the system has none, lets it go.
void hold_by_path_only(held_file& file);

// Learns, once the file is found (or its name found empty), the facts of
// its file system and directory and its DOS attributes, and chooses the
// name the rename will replace: where the directory may ignore case, the
// spelling it lists. Nothing is changed.
void learn_surroundings(held_file& file);

// Sets `same` to whether the open file `fd` starts with the held file's
// first bytes as kept (and, where those were all it had, ends there). False
// where it cannot be read.
bool holds_first_bytes(const held_file& file, int fd, bool& same);
