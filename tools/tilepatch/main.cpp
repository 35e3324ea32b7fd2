// tilepatch: copies the 64-byte block at offsets 2496..2559 of the tile
// source over offsets 3264..3327 of the first level, rewrites the level
// safely, reports and waits for a key.

#include <cstddef>

#include "data_image.h"
#include "key_wait.h"
#include "read_file.h"
#include "replace_file.h"
#include "standard_streams.h"

namespace {

constexpr std::size_t block_size = 64;
constexpr std::size_t source_offset = 2496;
constexpr std::size_t destination_offset = 3264;

// What a file to read is, and what is said of it.
struct input_file {
    const char* path;
    std::size_t needed; // bytes it must hold
    const char* cannot_open;
    const char* cannot_read;
    const char* too_short;
};

// The message table: every message, byte for byte, and the status that a
// failure ends with. All go to standard output. The docs' message tables
// are checked against it (tests/artefacts/check_message_tables.py).
// message-table begin
const input_file level_file = {"level1.pln", data_image_size, "Unable to open level1.pln\n",
                               "Unable to read level1.pln\n",
                               "level1.pln is shorter than 4096 bytes\n"};
const input_file tile_source_file = {"tiles.pln", source_offset + block_size,
                                     "Unable to open tiles.pln\n", "Unable to read tiles.pln\n",
                                     "tiles.pln is shorter than 2560 bytes\n"};
const char cannot_write_message[] = "Unable to write level1.pln\n";
const char kept_copy_message[] = "Its new content is kept in %s\n";
const char report_message[] = "4096 8x8 tiles written to level1.pln";
constexpr int failure_status = -1;
// message-table end
static_assert(data_image_size == 4096 && source_offset + block_size == 2560,
              "the messages name the sizes");

unsigned char level_image[data_image_size];
unsigned char source_image[data_image_size];

// Prints one message on standard output, at once, and returns whether all
// of it went out. A failed failure message has no other stream to be said
// on: the exit status tells.
bool say(const char* message) { return write_standard_output(message); }

// Checks that a read of `file` that came out as `status`, with `count`
// bytes, holds what is needed. On failure prints why and returns false.
bool check_read(const input_file& file, read_status status, std::size_t count)
{
    switch (status) {
    case read_status::done:
        break;
    case read_status::cannot_open:
        say(file.cannot_open);
        return false;
    case read_status::cannot_read:
        say(file.cannot_read);
        return false;
    }
    if (count < file.needed) {
        say(file.too_short);
        return false;
    }
    return true;
}

// Reads the level into the level image and holds it in `level`, for its
// rewrite. It is rewritten, so it cannot be a FIFO.
bool load_level(held_file& level)
{
    std::size_t count = 0;
    const read_status status =
        read_held_file(level_file.path, level, level_image, data_image_size, count);
    return check_read(level_file, status, count);
}

// Reads the tile source, which may be a FIFO, into the source image.
bool load_tiles()
{
    std::size_t count = 0;
    const read_status status = read_first_bytes(tile_source_file.path, source_image,
                                                data_image_size, count, fifo::waits_for_writer);
    return check_read(tile_source_file, status, count);
}

// Copies the tile block of `source` over its place in `level`.
void copy_block(const unsigned char* source, unsigned char* level)
{
    for (std::size_t i = 0; i < block_size; ++i)
        level[destination_offset + i] = source[source_offset + i];
}

// Replaces the level file that was read and held with the level image. On
// failure prints why and returns false; the old level is then still in place,
// but where its one copy is kept beside it, which is said too.
bool save_level(held_file& level)
{
    switch (replace_held_file(level, level_image, data_image_size)) {
    case replace_status::replaced:
        return true;
    case replace_status::cannot_open:
        say(level_file.cannot_open);
        return false;
    case replace_status::cannot_write:
        break;
    }
    say(cannot_write_message);
    // The old level is gone, and its new content is beside its name.
    if (level.kept_copy[0] != '\0') {
        static char line[sizeof kept_copy_message + sizeof level.kept_copy];
        say(with_name(kept_copy_message, level.kept_copy, line, sizeof line));
    }
    return false;
}

} // namespace

int main(int, char**)
{
    // The level is held from its read to its rewrite: the rewrite replaces
    // the very file read, or none.
    held_file level;
    if (!load_level(level) || !load_tiles())
        return failure_status;
    copy_block(source_image, level_image);
    if (!save_level(level))
        return failure_status;
    // The report has no line break; it is written out whole before the wait.
    // A report that cannot be printed is a failure, though the level is
    // written.
    if (!say(report_message))
        return failure_status;
    wait_for_key();
    return 0;
}
