#pragma once

// Extended attributes of open files, for the POSIX replace: what a new file
// must carry so that it may take the place of an old one.
//
// On Linux an access ACL is itself the attribute system.posix_acl_access,
// so copying the attributes copies the ACL too. macOS has the same calls
// with other arguments. Where the platform has none of them (or none that
// is known here), a file has no attributes to copy, and a rewrite keeps what
// it kept before: content, mode, owner and group.

enum class attributes_copy {
    // `to` now has exactly the names and values of `from`.
    copied,
    // The file system holds no extended attributes: there is nothing to copy.
    none_here,
    // Some name could not be read from `from`, or set or removed on `to`, or
    // is larger than the fixed buffers: `to` cannot carry all that `from` has.
    not_kept,
};

// Makes the extended attributes of the file open as `to` exactly those of
// the file open as `from`: it removes what `to` has and `from` lacks (an ACL
// that `to` took from its folder's default ACL, say), then sets each of
// `from`'s names with its value. Only names that this process may see are
// known: an unprivileged process does not see trusted.* names. Nothing is
// allocated.
attributes_copy copy_extended_attributes(int from, int to);
