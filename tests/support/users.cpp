#include "users.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the process holds the capability numbered `bit` (CAP_CHOWN is 0,
// CAP_DAC_OVERRIDE 1, CAP_FOWNER 3), as the kernel says in /proc.
bool has_capability(int bit)
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return false;
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status))
        found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
    std::fclose(status);
    return found && (effective >> bit & 1) != 0;
}

} // namespace

// Root is its powers, not its uid: under fakeroot, geteuid() says 0 while
// the kernel grants nothing, and such a run must skip as an ordinary
// user's does.
bool running_as_root()
{
    static const bool root =
        geteuid() == 0 && has_capability(0) && has_capability(1) && has_capability(3);
    return root;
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
    fs::permissions(shelf.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                        | fs::perms::others_read | fs::perms::others_exec);
    const fs::path copy = shelf / fs::path(tool).filename();
    fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                        | fs::perms::others_read | fs::perms::others_exec);
    return copies[tool] = copy.string();
}

bool become_unprivileged()
{
    return setgroups(0, nullptr) == 0 && setgid(unprivileged_id) == 0
        && setuid(unprivileged_id) == 0;
}
