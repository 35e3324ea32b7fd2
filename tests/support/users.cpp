#include "users.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

bool running_as_root()
{
    return geteuid() == 0;
}

void hand_to_unprivileged(const fs::path& path)
{
    if (!running_as_root())
        return;
    if (lchown(path.c_str(), unprivileged_id, unprivileged_id) != 0)
        fail_with_errno("lchown " + path.string());
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::directory_iterator(path))
            hand_to_unprivileged(entry.path());
}

std::string runnable_by_all(const std::string& tool)
{
    // A program found on PATH is the system's, which everyone may run.
    if (tool.find('/') == std::string::npos)
        return tool;
    static std::map<std::string, std::string> copies;
    static scratch_folder shelf;
    auto found = copies.find(tool);
    if (found != copies.end())
        return found->second;
    fs::permissions(shelf.path(), fs::perms::owner_all | fs::perms::group_read
                        | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const fs::path copy = shelf / fs::path(tool).filename();
    fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                        | fs::perms::others_read | fs::perms::others_exec);
    return copies[tool] = copy.string();
}
