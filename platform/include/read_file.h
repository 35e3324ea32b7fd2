#pragma once

#include <cstddef>

#include "file_identity.h"

enum class read_status { done, cannot_open, cannot_read };

// Whether the file may be a FIFO (a named pipe), whose reading waits for a
// writer. A file that is to be rewritten may not: no FIFO can be replaced,
// and waiting for its writer would only hang.
enum class fifo { waits_for_writer, refused };

// Reads the first bytes of the file at `path`, up to `capacity`, into
// `buffer`, and sets `count` to how many arrived (fewer only when the file
// is shorter). Returns read_status::cannot_open when the file cannot be
// opened for reading (or is a FIFO where `fifos` refuses one),
// read_status::cannot_read when a read fails (on POSIX, say, because `path`
// is a directory). A short read is continued until the end of the file. On
// a failure errno (on POSIX) or the last error (on Windows) keeps its
// cause. Nothing is allocated.
//
// A symbolic link on the way is followed only where it belongs to this
// user, to root (on Windows, to an administrator), or to the owner of the
// file it leads to; another user's link, which that user could have planted
// in a directory they may write, is read_status::cannot_open. Where `read_from`
// is given, it is set to the identity of the file read, for a replace that
// must find the same file.
read_status read_first_bytes(const char* path, unsigned char* buffer, std::size_t capacity,
                             std::size_t& count, fifo fifos, file_identity* read_from = nullptr);
