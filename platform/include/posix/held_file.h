#pragma once

// A file found once and held from its first read to the end of its
// replace (POSIX). Another user who may write its directory can rename,
// remove and plant names there at any moment, and a closed file's inode
// number is soon another file's; so the file is resolved once, its
// directory and the file itself stay open throughout, and every later step
// asks one question of what it finds under the name: is this the held file?
// (is_held_file, in held_file_posix.h.) Nothing here is to be set by hand:
// read_held_file (read_file.h) or the replace fills it.

#include <climits>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_guard.h"
#include "file_system_facts.h"

#ifdef NAME_MAX
constexpr std::size_t file_name_capacity = NAME_MAX + 1;
#else
constexpr std::size_t file_name_capacity = 256;
#endif

// How many of its first bytes are kept, to tell the file by its content
// where inode numbers do not tell it.
constexpr std::size_t held_bytes_capacity = 4096;

struct held_file {
    // The final directory: open for reading where it can be (`listable`),
    // else, on Linux, an O_PATH descriptor that serves the *at calls; none
    // (the current directory, which the process holds) where neither can
    // be had and the path names no other directory.
    file_guard directory;
    bool listable = false;
    // The file's name there as the path gave it, which every look uses, and
    // as the directory lists it (where it ignores case, the stored
    // spelling), which the rename replaces. Both are set once, when the
    // file is found.
    char name[file_name_capacity] = {};
    char listed[file_name_capacity] = {};
    // What the resolution's look found under the name, and the owner of a
    // link followed that is neither this process's user nor root (-1: none;
    // -2: more than one).
    struct stat found {};
    uid_t other_link_owner = static_cast<uid_t>(-1);
    // The file itself (`exists`: the name held one), open from the read (or,
    // with nothing read, from the replace's start) to the end. `writable`
    // once opened for writing; `path_only` from just before a rename where
    // an open file would stand in its way: held by an O_PATH descriptor,
    // which opens nothing a FUSE daemon sees.
    bool exists = false;
    file_guard file;
    bool writable = false;
    bool path_only = false;
    struct stat status {};
    // The name holds nothing, but is a link to nowhere.
    bool dangling = false;
    // What was learnt of its file system (among them its rule for telling
    // files apart), its directory and, on NTFS, its DOS attributes, once,
    // when it was found.
    file_system_facts file_system;
    directory_facts folder;
    bool dos_attributes_known = false;
    std::uint32_t dos_attributes = 0;
    // Its first bytes, where they were read.
    unsigned char first_bytes[held_bytes_capacity] = {};
    std::size_t first_count = 0;
    bool first_known = false;

    // Where a rename took the old file away and the temporary file is kept
    // as the one copy of the new content: its name, beside the file.
    char kept_copy[file_name_capacity] = {};

    int at() const { return directory.is_open() ? directory.fd : AT_FDCWD; }
};
