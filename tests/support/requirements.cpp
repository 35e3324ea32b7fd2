/*
 * Each check probes the machine itself and returns an empty string when the need is met, which
 * SKIP_UNLESS_MET takes as leave to go on, or else the reason to skip.
 */
#include "requirements.h"

#include <pty.h>
#include <unistd.h>

#include "users.h"

std::string unless_root(const std::string& for_what)
{
    return running_as_root() ? "" : "needs root (" + for_what + ")";
}

std::string unless_pseudo_terminals()
{
    int master = -1;
    int slave = -1;
    // Opening a real pair is the whole check, so both ends are closed again at once.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "needs /dev/pts (pseudo-terminals: /dev/ptmx and a mounted devpts)";
    close(master);
    close(slave);
    return "";
}

std::string unless_real_file_modes()
{
    return std::getenv("FAKEROOTKEY") ? "needs real file modes and owners (fakeroot fakes them)"
                                      : "";
}

namespace {

bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        // At the last entry `end` is npos, and substr clamps the count to the rest of the string.
        // An empty entry, as in "/usr/bin::/bin", stands for the current folder.
        const std::string folder = folders.substr(start, end - start);
        if (access(((folder.empty() ? "." : folder) + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

} // namespace

std::string unless_installed(const std::vector<program_in_package>& programs)
{
    std::string packages;
    std::string missing;
    for (const program_in_package& p : programs)
        if (!on_path(p.program)) {
            // With smbd and smbclient missing, the result is "needs samba smbclient (smbd,
            // smbclient)".
            packages += std::string(" ") + p.package;
            missing += (missing.empty() ? "" : ", ") + std::string(p.program);
        }
    return missing.empty() ? "" : "needs" + packages + " (" + missing + ")";
}
