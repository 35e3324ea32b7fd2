#include "file_probes.h"

#include <unistd.h>

// The probes of a POSIX system that is not Linux: each answers "cannot
// tell" (see file_probes.h for what the route then does), but for the
// folder's own status, which POSIX gives.

file_system_facts probe_file_system(int, const char*)
{
    return {};
}

bool probe_folder(const char* name, int, const file_system_facts&, folder_facts& folder)
{
    struct stat status {};
    if (stat(name, &status) != 0)
        return false;
    folder.mode = status.st_mode;
    folder.owner = status.st_uid;
    return true;
}

bool owner_unknown_here(const struct stat&)
{
    return false;
}

bool may_remove_others_files()
{
    return geteuid() == 0;
}

void use_name_as_listed(char*, std::size_t, const struct stat&) {}

bool flush_file_system(int)
{
    sync();
    return true;
}

bool random_bytes(unsigned char*, std::size_t)
{
    return false;
}
