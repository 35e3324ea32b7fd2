#pragma once

#include <cstddef>

// Crash-safe replacement of a file's whole content.
//
// replace_file(path, data, size) makes the file at `path` hold exactly the
// `size` bytes at `data`, so that a reader, a crash or a power cut sees
// either the whole old content or the whole new one, never a mix:
//
//  1. It first checks that `path` can be opened for writing, without
//     truncating it. A missing file is fine: it will be created.
//  2. It writes the new content to a temporary file in the same folder,
//     created exclusively under a fresh name (so no existing file or link is
//     ever followed), gives it what the old file carries, and flushes it to
//     disk. In this order, since a change of owner and a write clear set-id
//     bits and file capabilities, and an ACL sets the group bits from its
//     mask: the owner and group, the content, exactly the old file's
//     extended attributes (ACLs among them; what the new file got by itself,
//     an ACL from the folder's default, is removed), the permission bits
//     (set-id bits included). Each only where it differs from what the
//     new file has.
//  3. It renames the temporary file over `path` and flushes the folder.
//
// A symbolic link stays a link: the file it finally points to is replaced,
// through a temporary file in that file's own folder.
//
// Not kept: the inode number, the change and birth times, inode flags
// (chattr +A, +c, +C), and, in an unprivileged process, trusted.*
// attributes, which it cannot see. An in-place rewrite loses
// security.capability, as any write does; it puts back set-id bits that the
// write cleared where the process owns the file. On POSIX systems other than
// Linux and macOS no extended attributes are known, and none are copied.
//
// What the file system cannot hold is not kept: where it has no Unix owner
// or mode (FAT, say: the call is not supported), or refuses the default mode
// of a new file, the file gets what the file system gives it, as a plain
// rewrite would. A folder that cannot be flushed on its own (not supported
// there) needs no flush: the file is on disk. A folder that can be written
// but not read is flushed by flushing its whole file system.
//
// Where a rename would change what users rely on, or cannot work, the file
// is rewritten in place instead: new bytes first, then cut to `size`, then
// flushed to disk. That happens when the file
//  - has more than one hard link;
//  - has an owner, group, mode or extended attribute that the temporary
//    file could not be given on a file system that holds them (another
//    user's file; an owner that a user namespace cannot map; a security.*
//    attribute only root may set; an attribute that cannot be read, or is
//    larger than the fixed buffers);
//  - sits in a folder, or on a file system, that allows no new file while
//    the file itself is writable;
//  - sits in a folder that allows no removal or rename (Linux's chattr +a),
//    where a temporary file could never be removed again (a missing file
//    there is created directly, written and flushed);
//  - is a mount point (a file bind-mounted over it, as a container volume
//    does), or otherwise a name that a rename cannot replace;
//  - is a symbolic link whose final file cannot be named (a path too long).
// Any temporary file is removed first. An in-place rewrite cut short by a
// crash or a failed write can leave a mix; the rename path cannot.
//
// The temporary file is ".NAME.XXXXXX" beside the file, with NAME cut (at a
// UTF-8 character's start) where the whole would be too long for a name.
// The folder is opened before anything changes, so that too few file
// descriptors fail the call with the old file in place. SIGXFSZ is ignored
// during the call, so that a file-size limit fails a write (EFBIG) instead
// of ending the process.
//
// On Windows the same holds with what a Windows file carries: its security
// descriptor, attributes, creation time and named streams; see
// replace_file_win32.cpp for how, and for when it is rewritten in place.
//
// Returns:
//  - replace_status::replaced: the content is in place and on disk.
//  - replace_status::cannot_open: the file cannot be opened for writing (or,
//    when missing, cannot be created in its folder); nothing has been
//    touched.
//  - replace_status::cannot_write: writing, flushing, closing or renaming
//    failed. The file still holds its old content, unless the failure came
//    after the rename (then it holds the new content, not known to be on
//    disk) or during an in-place rewrite. No temporary file is left behind.
// errno (on POSIX) or the last error (on Windows) keeps the first cause.
enum class replace_status { replaced, cannot_open, cannot_write };

replace_status replace_file(const char* path, const void* data, std::size_t size);
