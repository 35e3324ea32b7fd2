#pragma once

// A file read and then replaced, held from its read until just before the
// move over it (Windows): a handle of the tool's own, shared for reading,
// writing and deletion, so that no other program's hold is needed to find
// it again, and closed before the move, in whose way it would stand. The
// replace checks the name, by file ID, against `identity` just before the
// move. Nothing here is to be set by hand: read_held_file (read_file.h)
// fills it.

#include "file_identity.h"

struct held_file {
    // The path as the tool passed it.
    const char* path = nullptr;
    // The open file (a HANDLE), or null.
    void* handle = nullptr;
    file_identity identity;
    // Where a move took the old file away and the temporary file is kept as
    // the one copy of the new content: its name, beside the file.
    char kept_copy[260] = {};

    held_file() = default;
    ~held_file();
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;
    bool exists() const { return identity.known; }
};

// Closes the held file's handle, where it is open.
void let_go(held_file& file);
