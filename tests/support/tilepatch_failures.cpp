#include "tilepatch_failures.h"

#include "tool_facts.h"

namespace {

void whole(const fs::path& path, const bytes& image) { write_file(path, image); }
void missing(const fs::path&, const bytes&) {}
void empty(const fs::path& path, const bytes&) { write_file(path, ""); }
void as_folder(const fs::path& path, const bytes&) { fs::create_directory(path); }
void dangling_link(const fs::path& path, const bytes&) { fs::create_symlink("nowhere.pln", path); }
// Without write rights: wine shows such a file as read-only, and the native
// tests run it as a user whom the mode binds.
void read_only(const fs::path& path, const bytes& image)
{
    write_file(path, image);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}
// The image's first `size` bytes.
template <std::size_t size> void first(const fs::path& path, const bytes& image)
{
    write_file(path, image.substr(0, size));
}

} // namespace

const std::vector<tilepatch_failure>& tilepatch_failures()
{
    // Windows opens no folder as a file: a folder is "Unable to open" there.
    static const std::vector<tilepatch_failure> cases = {
        {"level_missing", missing, whole, "Unable to open level1.pln"},
        {"tiles_missing", whole, missing, "Unable to open tiles.pln"},
        {"both_missing", missing, missing, "Unable to open level1.pln"},
        {"level_short", first<4095>, whole, "level1.pln is shorter than 4096 bytes"},
        {"level_empty", empty, whole, "level1.pln is shorter than 4096 bytes"},
        {"tiles_short", whole, first<2559>, "tiles.pln is shorter than 2560 bytes"},
        {"tiles_empty", whole, empty, "tiles.pln is shorter than 2560 bytes"},
        {"level_is_folder", as_folder, whole, "Unable to read level1.pln",
         "Unable to open level1.pln"},
        {"tiles_is_folder", whole, as_folder, "Unable to read tiles.pln",
         "Unable to open tiles.pln"},
        {"level_dangling_link", dangling_link, whole, "Unable to open level1.pln"},
        {"tiles_dangling_link", whole, dangling_link, "Unable to open tiles.pln"},
        {"level_read_only", read_only, whole, "Unable to open level1.pln"},
    };
    return cases;
}

void lay_out(const tilepatch_failure& c, const fs::path& folder)
{
    c.level(folder / "level1.pln", old_level);
    c.tiles(folder / "tiles.pln", tile_source);
}
