#pragma once

#include <cstddef>

// Extended attributes of open files, for the POSIX replace: the metadata a
// new file must hold so that it may take the place of an old one.
//
// On Linux an access ACL is itself the attribute system.posix_acl_access,
// so copying the attributes copies the ACL too. macOS has the same calls
// with other arguments. Where the platform has none of them (or none that
// is known here), a file has no attributes to copy, and a rewrite keeps what
// it kept before: content, mode, owner and group.
//
// The old file's names are read first, before anything is made, so that an
// I/O error there leaves nothing to clean up; their values are copied later,
// onto the new file.

enum class attributes_copy {
    // The names were read, or `to` now has exactly the names and values of
    // `from`.
    copied,
    // The file system holds no extended attributes: there is nothing to copy.
    none_here,
    // A name or value is refused (not permitted, not supported by the new
    // file's file system, larger than the fixed buffers): `to` cannot hold
    // all that `from` has, and only a rewrite in place keeps it.
    not_kept,
    // An I/O error or another failure: errno says which. Nothing is known.
    failed,
};

// The names of the old file's attributes, as read by read_attribute_names.
struct attribute_names {
    const char* list = nullptr; // each name ends with a NUL
    std::size_t size = 0;
};

// Reads the names of the extended attributes of the file open as `from`
// into `names`, which stays valid until the next call. Only names that this
// process may see are known: an unprivileged process does not see trusted.*
// names. Nothing is allocated.
attributes_copy read_attribute_names(int from, attribute_names& names);

// Makes the extended attributes of the file open as `to` exactly those of
// the file open as `from`, whose names are `names`: it removes what `to` has
// and `from` lacks (an ACL that `to` took from its directory's default ACL,
// say), then sets each name with its value.
attributes_copy copy_extended_attributes(int from, const attribute_names& names, int to);
