#pragma once

// Helpers for black-box tests: scratch folders, files as byte strings, and
// running a built tool in a folder with its output captured.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;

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
// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder);

// The uid and gid of the unprivileged user tests drop to when run as root.
constexpr unsigned unprivileged_id = 65534;
// Whether the tests run as root and so can drop to the unprivileged user.
bool running_as_root();
// Gives `path` and everything below it to the unprivileged user.
void hand_to_unprivileged(const fs::path& path);

// Where the tool's standard output goes.
enum class output_to {
    captured,    // a pipe, read into run_result::out
    full,        // /dev/full: every write fails with ENOSPC
    closed,      // no descriptor 1 at all
    gone_reader, // a pipe whose reader has gone, with SIGPIPE ignored
};

struct run_options {
    // Run as the unprivileged user (when the tests run as root).
    bool unprivileged = false;
    // RLIMIT_FSIZE for the tool, with SIGXFSZ at its default action (which
    // ends the process unless the tool ignores it).
    rlim_t file_size_limit = RLIM_INFINITY;
    // RLIMIT_NOFILE for the tool.
    rlim_t descriptor_limit = RLIM_INFINITY;
    output_to output = output_to::captured;
    // The working folder, which must be empty, is removed once the tool is
    // in it.
    bool remove_folder_first = false;
    // SIGALRM ends the tool after this many seconds (0: never), so that a
    // hang fails the test with status 142 rather than hang it.
    unsigned time_limit_seconds = 0;
};

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    bytes out;
    bytes err;
};

// Runs `command` (a program and its arguments) with its working folder set to
// `folder`, standard input from /dev/null, and standard output and error
// captured.
run_result run_tool(const std::vector<std::string>& command, const fs::path& folder,
                    run_options options = {});
inline run_result run_tool(const std::string& tool, const fs::path& folder,
                           run_options options = {})
{
    return run_tool(std::vector<std::string>{tool}, folder, options);
}

// Whether `fd` becomes readable within `timeout`.
bool readable_within(int fd, std::chrono::milliseconds timeout);

// A copy of `tool` that the unprivileged user may run, whatever the rights on
// the build tree.
std::string runnable_by_all(const std::string& tool);
