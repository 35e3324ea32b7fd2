#pragma once

#include <cstddef>

#include "file_identity.h"

// Crash-safe replacement of a file's whole content.
//
// Calling sequence
//
//   replace_file(path, data, size, read_from) makes the file at `path` hold
//   exactly the `size` bytes at `data`, creating it where it is missing. It
//   is one call: nothing is to be set up before it or cleaned up after it. A
//   symbolic link stays a link: the file it finally points to is the one
//   replaced. A link to nowhere is not followed: cannot_open. Where
//   `read_from` names the file the content was read from (read_file.h), the
//   file replaced must be that one: another one, or none, under the name is
//   cannot_open, nothing changed.
//
// Shared directories
//
//   Another user who may write the directory may rename, plant or swap
//   names in it while the call runs; nothing they do makes the call touch a
//   file it did not open and check. POSIX: the path is resolved once, one
//   component at a time without following any link in the kernel
//   (final_name_posix.h), and every later step works relative to the final
//   directory's descriptor. A symbolic link is followed only where it
//   belongs to this user, to root, or to the final file's owner, and a file
//   with other hard links is written only where no one who may not write it
//   could have made one; else cannot_open. The name must still hold the
//   very file opened before anything is made (else cannot_open), and after
//   the rename it may hold the new file, the old one (a rename that did not
//   take effect: rewritten in place, through the name, never a link) or
//   nothing; anything else is cannot_write, and nothing is opened through
//   it. A temporary file is removed only while its name still holds it.
//   Windows: the file read must be the file replaced (by its file ID).
//
// The guarantee
//
//   A reader, a crash or a power cut sees either the whole old content or
//   the whole new one, never a mix: the new content is written to a
//   temporary file in the same directory as the file, flushed to disk, closed,
//   and renamed over the file; the name is then checked to hold the new
//   file. Once the call returns `replaced`, the new content is in place and
//   on disk. The old file's metadata is read before the temporary file is
//   made, so an I/O error there changes nothing. No temporary file is left
//   behind by any return, with two exceptions. A temporary file is removed
//   only where a look finds the old file (after a rename that reported
//   success, the old content) still under the name, or a missing file's
//   name holding nothing of this call's. Where the old file's name holds
//   nothing after a rename, or cannot be looked at after a refused one (a
//   file system that removed the old file and then failed the rename, or
//   did not make it), the rename is tried once more; where the name still
//   holds nothing, the temporary file is kept as the one copy of the
//   content (cannot_write), and so it is where a refused rename finds
//   another file under the name. And a temporary file whose removal fails
//   with an I/O error stays (cannot_write). Otherwise only a kill or a
//   crash can leave one, and it is never read again. A file-size limit
//   fails the call rather than ending the process.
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
//
// When the file is rewritten in place instead
//
//   Where a rename would break what users rely on, or cannot be made, the
//   file is rewritten where it is: the new bytes first, then truncated to
//   `size`, then flushed. A crash or a write that fails part way through
//   that can leave a mix; the rename path cannot. Any temporary file is
//   gone first. The cases below are the table of route_for
//   (replace_route.h), which both platforms share; what each platform
//   cannot tell of them is said, fact by fact, in file_probes_posix.h.
//
//   On both: the file has other hard links; it has metadata that cannot be
//   set on the temporary file (another user's owner, on POSIX a security.*
//   attribute only root may set, on Windows a security descriptor or a
//   stream that cannot be read or copied); no new file can be made in its
//   directory while the file itself is writable; no temporary name fits beside
//   it; it is a link whose final file cannot be named.
//
//   POSIX also: an owner that the user namespace cannot map; a directory
//   that allows no removal or rename (Linux's chattr +a), where a temporary
//   file could never be removed again, and an archive mount (archivemount),
//   whose renames keep the old content (a missing file in either is created
//   directly, written and flushed); another user's file in a sticky
//   directory that is not the process's own either, for a process without
//   CAP_FOWNER, which could neither rename nor remove a temporary file
//   owned by that user; a rename that reported success while the name still
//   holds the old content (the temporary file goes first); a mount point (a
//   file bind-mounted over the name). Only "not supported", and refusals
//   that mean a name or value cannot be set, lead here from the extended
//   attributes; an I/O error reading them is cannot_write.
//
//   Windows also: an encrypted file (its key belongs to its user); a move
//   that still fails after about a second of retries because another
//   program holds the file without sharing its deletion, or the directory's
//   rights allow writing the file but not replacing it.
//
// What each status leaves
//
//  - replace_status::replaced: the new content is in place and on disk.
//  - replace_status::cannot_open: the file cannot be opened for writing (or,
//    when missing, cannot be created in its directory); nothing has changed.
//  - replace_status::cannot_write: reading the old file's metadata,
//    writing, flushing, closing, renaming or the check after it failed. The
//    file holds its old content, except after a failed flush of the directory
//    or check of the name (then the new content can be in place, not known
//    to be on disk), after an in-place rewrite that failed part way (then it
//    can hold a mix), and where the temporary file is kept as the one copy
//    (then the name is empty, or holds another file, and the temporary file
//    beside it holds the new content).
//
//   errno (on POSIX) or the last error (on Windows) keeps the first cause.
enum class replace_status { replaced, cannot_open, cannot_write };

replace_status replace_file(const char* path, const void* data, std::size_t size,
                            const file_identity* read_from = nullptr);
