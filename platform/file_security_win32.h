#pragma once

// The security descriptor that the Windows replace carries from an old file
// to the new file that takes its place: its DACL (with its protection from
// inheritance), given when the new file is created, and its owner and
// group, given afterwards where they differ.

#include <windows.h>

struct file_security {
    // The old file's owner, group and DACL, self-relative. 64 KiB holds the
    // largest ACL there is; static storage: the tools allocate nothing.
    alignas(void*) unsigned char old[65536];
    // What creates the new file with the old DACL.
    SECURITY_DESCRIPTOR creation;
    SECURITY_ATTRIBUTES attributes;
    // What the new file was given, to compare the owner and group with.
    alignas(void*) unsigned char given[65536];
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

// Gives the file named `file` the old owner and group where they differ
// from what it has. Returns false when they cannot be given (another user's
// file, without the right to restore files).
bool give_owner(const wchar_t* file, file_security& security);
