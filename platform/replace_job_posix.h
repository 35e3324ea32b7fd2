#pragma once

// One POSIX replace, as its parts share it: the held file and what is to be
// written, the facts the route comes from, and the routes themselves, each
// in the file that holds its part (replace_file_posix.cpp: the facts and the
// route; rename_posix.cpp: the temporary file, the rename and its check;
// in_place_posix.cpp: the in-place rewrite and the direct create).

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "held_file.h"
#include "replace_route.h"
#include "temporary_file_posix.h"

struct replace_job {
    replace_job(held_file& file, const void* content, std::size_t length,
                const replace_facts& found)
        : target(file), data(content), size(length), facts(found)
    {
    }

    held_file& target;
    const void* data;
    std::size_t size;
    replace_facts facts;
    bool renamed = false;    // a rename reported success
    bool name_taken = false; // a missing file's name took a file meanwhile
    struct stat written {};  // of the temporary file written, once it is
};

// The name the rename replaces, and every look after it: as the directory
// lists it.
inline const char* rename_name(const held_file& target)
{
    return target.listed[0] != '\0' ? target.listed : target.name;
}

// Writes the temporary file and renames it over the name, checking the
// name before and after: a status, or none where a fact was found and the
// temporary file is gone.
replace_attempt replace_by_rename(replace_job& job, temporary_file& temporary);

// Whether the name now holds the file the rename route wrote (by its number
// where inode numbers tell, else by its bytes), its directory then flushed.
bool name_holds_the_written_file(const replace_job& job);

// Rewrites the held file in place, through its own descriptor.
replace_status rewrite_in_place(replace_job& job);

// Makes the missing file directly under its name: created exclusively,
// written, flushed, its name flushed.
replace_status create_directly(replace_job& job);

// Makes a new name in the held directory durable: by the directory's own
// flush, or, where it cannot be read, its file system's, through the new
// file open as `new_file`.
bool flush_directory(const held_file& target, int new_file);
