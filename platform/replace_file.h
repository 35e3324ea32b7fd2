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
//     ever followed), flushes it to disk and gives it the old file's
//     permission bits, owner and group.
//  3. It renames the temporary file over `path` and flushes the folder.
//
// Where a rename would change what users rely on, the file is rewritten in
// place instead: new bytes first, then cut to `size`, then flushed to disk.
// That happens when `path` is a symbolic link (the file it points to gets
// the content; the link stays), has more than one hard link, has an owner or
// group the temporary file could not be given, or sits in a folder that
// allows no new file while the file itself is writable. An in-place rewrite
// cut short by a crash can leave a mix; the rename path cannot.
//
// Returns:
//  - replace_status::replaced: the content is in place and on disk.
//  - replace_status::cannot_open: the file cannot be opened for writing (or,
//    when missing, cannot be created); nothing has been touched.
//  - replace_status::cannot_write: writing, flushing, closing or renaming
//    failed. The file still holds its old content, unless the failure came
//    after the rename (then it holds the new content, not known to be on
//    disk) or during an in-place rewrite. No temporary file is left behind.
// errno (on POSIX) or the last error (on Windows) keeps the first cause.
enum class replace_status { replaced, cannot_open, cannot_write };

replace_status replace_file(const char* path, const void* data, std::size_t size);
