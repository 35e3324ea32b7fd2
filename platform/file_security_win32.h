#pragma once

// The security descriptor that the Windows replace copies from an old file
// to the new file that takes its place: its DACL (with its protection from
// inheritance), set when the new file is created, and its owner and group,
// set afterwards where they differ.

#include <windows.h>

struct file_security {
    // The old file's owner, group and DACL, self-relative. 64 KiB holds the
    // largest ACL there is; static storage: the tools allocate nothing.
    alignas(void*) unsigned char old[65536];
    // What creates the new file with the old DACL.
    SECURITY_DESCRIPTOR creation;
    SECURITY_ATTRIBUTES attributes;
    // The new file's own descriptor, to compare the owner and group with.
    alignas(void*) unsigned char applied[65536];
};

enum class security_read {
    read,       // `security` holds the old file's descriptor
    none_here,  // the file system keeps no security (FAT)
    unreadable, // the descriptor is there but may not be read, or cannot be used
    failed,     // an I/O error or another failure (a network share that has failed)
};

// Reads the owner, group and DACL of the file named `file` into `security`.
security_read read_security(const wchar_t* file, file_security& security);

// The attributes that create a file with the old DACL, after a `read`.
SECURITY_ATTRIBUTES* creation_attributes(file_security& security);

// Sets the owner and group of the file named `file` to the old ones where
// they differ from its own. Returns false when they cannot be set (another
// user's file, without the right to restore files).
bool copy_owner(const wchar_t* file, file_security& security);
