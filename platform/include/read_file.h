#pragma once

#include <cstddef>

#include "held_file.h"

enum class read_status { done, cannot_open, cannot_read };

// Whether the file may be a FIFO (a named pipe), whose reading waits for a
// writer.
enum class fifo { waits_for_writer, refused };

// Reads the first bytes of the file at `path`, up to `capacity`, into
// `buffer`, and sets `count` to how many arrived (fewer only when the file
// is shorter). Returns read_status::cannot_open when the file cannot be
// opened for reading (or is a FIFO where `fifos` refuses one, or is refused
// below), read_status::cannot_read when a read fails (on POSIX, say,
// because `path` is a directory). A short read is continued until the end
// of the file. On a failure errno (on POSIX) or the last error (on Windows)
// keeps its cause. Nothing is allocated.
//
// A symbolic link on the way is followed only where it belongs to this
// user, to root (on Windows, to an administrator), or to the owner of the
// file it leads to; another user's link, which that user could have planted
// in a directory they may write, is read_status::cannot_open. So is, on
// POSIX, a file with other hard links in a directory another user may
// write, unless the kernel lets no one link a file they could not read
// (fs.protected_hardlinks) or everyone who may write the directory may read
// the file: such a link could have been made to a file only this process
// may read.
read_status read_first_bytes(const char* path, unsigned char* buffer, std::size_t capacity,
                             std::size_t& count, fifo fifos);

// Reads as read_first_bytes does the file that is to be rewritten, which is
// never a FIFO, and holds it in `file` for replace_held_file (replace_file.h):
// the rewrite then replaces this very file, or none. On POSIX the file and
// its directory stay open while `file` lives, and the tool opens the next
// file with this one open.
read_status read_held_file(const char* path, held_file& file, unsigned char* buffer,
                           std::size_t capacity, std::size_t& count);
