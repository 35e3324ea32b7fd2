// tilepatch: copies the 64-byte block at offsets 2496..2559 of the tile
// source over offsets 3264..3327 of the first level, rewrites the level
// safely, reports and waits for a key.

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "data_image.h"
#include "key_wait.h"
#include "read_file.h"
#include "replace_file.h"
#include "standard_streams.h"

namespace {

const char level_path[] = "level1.pln";
const char tile_source_path[] = "tiles.pln";

// The messages, byte for byte. All go to standard output.
const char cannot_open_message[] = "Unable to open %s\n";
const char cannot_read_message[] = "Unable to read %s\n";
const char cannot_write_message[] = "Unable to write %s\n";
const char too_short_message[] = "%s is shorter than %d bytes\n";
const char report_message[] = "%d 8x8 tiles written to %s";

constexpr int failure_status = -1;

constexpr std::size_t block_size = 64;
constexpr std::size_t source_offset = 2496;
constexpr std::size_t destination_offset = 3264;

unsigned char level_image[data_image_size];
unsigned char source_image[data_image_size];

// Lets the compiler check each message's arguments against its format.
#if defined(__GNUC__)
#define PRINTF_LIKE(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#else
#define PRINTF_LIKE(format_index, first_argument)
#endif

// Prints one formatted message on standard output, at once, and returns
// whether all of it went out. A failed failure message has no other stream
// to be said on: the exit status tells.
PRINTF_LIKE(1, 2) bool say(const char* format, ...)
{
    char line[128];
    std::va_list arguments;
    va_start(arguments, format);
    // The paths are fixed and short: no message comes near the buffer's size.
    (void)std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    return write_standard_output(line);
}

// Fills `image` with the first bytes of the file at `path` and checks that at
// least `needed` of them arrived. On failure prints why and returns false.
bool load_image(const char* path, unsigned char* image, std::size_t needed, fifo fifos)
{
    std::size_t count = 0;
    switch (read_first_bytes(path, image, data_image_size, count, fifos)) {
    case read_status::done:
        break;
    case read_status::cannot_open:
        say(cannot_open_message, path);
        return false;
    case read_status::cannot_read:
        say(cannot_read_message, path);
        return false;
    }
    if (count < needed) {
        say(too_short_message, path, static_cast<int>(needed));
        return false;
    }
    return true;
}

// Copies the tile block of `source` over its place in `level`.
void copy_block(const unsigned char* source, unsigned char* level)
{
    for (std::size_t i = 0; i < block_size; ++i)
        level[destination_offset + i] = source[source_offset + i];
}

// Replaces the level file with the level image. On failure prints why and
// returns false; the old level is then still in place.
bool save_level()
{
    switch (replace_file(level_path, level_image, data_image_size)) {
    case replace_status::replaced:
        return true;
    case replace_status::cannot_open:
        say(cannot_open_message, level_path);
        return false;
    case replace_status::cannot_write:
        break;
    }
    say(cannot_write_message, level_path);
    return false;
}

} // namespace

int main(int, char**)
{
    // The level is rewritten, so it cannot be a FIFO; the tile source may be.
    if (!load_image(level_path, level_image, data_image_size, fifo::refused))
        return failure_status;
    if (!load_image(tile_source_path, source_image, source_offset + block_size,
                    fifo::waits_for_writer))
        return failure_status;
    copy_block(source_image, level_image);
    if (!save_level())
        return failure_status;
    // The report has no line break; it is written out whole before the wait.
    // A report that cannot be printed is a failure, though the level is
    // written.
    if (!say(report_message, static_cast<int>(data_image_size), level_path))
        return failure_status;
    wait_for_key();
    return 0;
}
