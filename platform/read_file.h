#pragma once

#include <cstddef>

enum class read_status { read, cannot_open, cannot_read };

// Reads the first bytes of the file at `path`, up to `capacity`, into
// `buffer`, and sets `count` to how many arrived (fewer only when the file is
// shorter). Returns read_status::cannot_open when the file cannot be opened
// for reading, read_status::cannot_read when a read fails (on POSIX, say,
// because `path` is a folder). Nothing is allocated.
read_status read_file_start(const char* path, unsigned char* buffer, std::size_t capacity,
                            std::size_t& count);
