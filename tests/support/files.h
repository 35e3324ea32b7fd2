#pragma once

// Files for tests: scratch folders, files as byte strings, and patterned
// images that differ at every offset.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

// Throws std::runtime_error with `what` and the text of errno, for a call
// that a test's set-up cannot do without.
[[noreturn]] void fail_with_errno(const std::string& what);

using bytes = std::string;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class scratch_folder {
public:
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// `size` bytes where neighbours differ and the sequence does not repeat at any
// power-of-two stride; a different `seed` differs from it at every offset.
bytes patterned(std::size_t size, unsigned seed);

void write_file(const fs::path& path, const bytes& content);
bytes read_file(const fs::path& path);
// The status of the file `path` names (following links); a test that
// cannot get it fails.
struct stat stat_of(const fs::path& path);

// Makes `folder` a drop box (0333): anyone may put files in it and reach
// them by name, no one may list it.
void make_drop_box(const fs::path& folder);

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder);
