#pragma once

#include <cstddef>

#include "held_file.h"

// Crash-safe replacement of a file's whole content.
//
// Purpose
//
//   To make a file hold exactly new bytes so that a reader, a crash or a
//   power cut sees either the whole old content or the whole new one,
//   never a mix, and so that nothing another user does in a directory they
//   may write makes the call touch a file it did not find, hold and check.
//
// Calling sequence
//
//   replace_held_file(file, data, size), after read_held_file(path, file,
//   ...) (read_file.h) read the file: replaces the very file read and held,
//   or nothing. The name is not resolved again.
//
//   replace_file(path, data, size, file), where nothing was read: finds the
//   file `path` finally names, holds it in `file` (or its name, where it is
//   missing and is to be created), and replaces it as above.
//
//   Either is one call: nothing is to be set up before it, and nothing is
//   left to clean up after it but the held_file, whose end closes what it
//   holds. A symbolic link stays a link: the file it finally points to is
//   the one replaced, and a link to nowhere is cannot_open. While the call
//   runs, SIGINT, SIGHUP and SIGTERM remove its temporary file before they
//   end the process, and a file-size limit fails the call (EFBIG) rather
//   than ending the process.
//
// How
//
//   The new content is written to a temporary file beside the old one,
//   given the old file's metadata, flushed, and renamed over the name; the
//   name is then checked, and the directory flushed. Once the call returns
//   `replaced`, the new content is in place and on disk. Where a rename
//   would break what users rely on, or cannot be made, the file is instead
//   rewritten in place, through the held file: the routes, and what each
//   keeps, are listed in replace_route.h.
//
// Shared directories (POSIX)
//
//   The held file stays open across the rename, so that its inode number
//   cannot pass to another file while the name is checked; where an open
//   file would stand in the rename's way (some FUSE daemons) it is held by
//   an O_PATH descriptor instead. Before anything is made, the name must
//   hold the held file (else cannot_open); after the rename it may hold the
//   new file, the held one (a rename that did not take effect: the held
//   file is rewritten in place, through its own descriptor) or nothing;
//   anything else is cannot_write, and nothing more is touched. Where inode
//   numbers do not tell files apart (FUSE; the generic build), the content
//   tells: the new bytes, or the held file's first bytes as read. No file
//   is written or changed through a descriptor opened by name after the
//   rename, save one created exclusively. A temporary file is removed only
//   while its name still holds it. A link is followed only where it
//   belongs to this user, to root, or to the final file's owner; in a
//   directory another user may write, a file with other hard links is
//   written only where no one who may not write it could have made one,
//   and a file with set-user-ID, set-group-ID or a file capability is no
//   data image (cannot_open).
//
// Error handling
//
//  - replace_status::replaced: the new content is in place and on disk.
//  - replace_status::cannot_open: the file cannot be opened for writing
//    (or, when missing, created in its directory), or the name no longer
//    holds the file held, or a rule above refuses it; nothing has changed.
//  - replace_status::cannot_write: reading the old file's metadata,
//    writing, flushing, closing, renaming or the check after it failed. The
//    file holds its old content, except after a failed flush of the
//    directory or check of the name (then the new content can be in place,
//    not known to be on disk), after an in-place rewrite that failed part
//    way (then it can hold a mix), and where the temporary file is kept as
//    the one copy of the content: where the old file's name holds nothing
//    after a rename (tried once more), or another file after a refused one.
//    `file.kept_copy` then names the kept temporary file (else it is
//    empty). A temporary file whose removal fails stays too.
//    Otherwise only a kill or a crash leaves one, and it is never read.
//
//   errno (on POSIX) or the last error (on Windows) keeps the first cause.
//
// What is kept
//
//   POSIX: the permission bits (set-id bits too), the owner and group, and
//   exactly the old file's extended attributes, which on Linux hold its
//   ACLs; the new file loses what it would take from its directory's default
//   ACL. Not kept: the inode number, the change and birth times, inode flags
//   (chattr +A, +c, +C), and trusted.* attributes, which only a privileged
//   process can see. What the file system cannot hold (FAT has no owner or
//   mode) is what the file system sets, as for any plain rewrite.
//
//   Windows: the DACL with its protection from inheritance, the owner and
//   group, the hidden, system, archive, not-content-indexed, pinned and
//   unpinned attributes, compression, the creation time and the named
//   streams. Never the offline or recall attributes: the new file is whole.
enum class replace_status { replaced, cannot_open, cannot_write };

replace_status replace_held_file(held_file& file, const void* data, std::size_t size);
replace_status replace_file(const char* path, const void* data, std::size_t size, held_file& file);
