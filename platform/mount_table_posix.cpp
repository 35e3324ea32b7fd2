#include "mount_table_posix.h"

#include <cstdio>
#include <cstring>

mount_kind kind_of_mount(const char* line, unsigned major, unsigned minor)
{
    // "36 35 8:1 /root /point options optional-fields - type source options"
    const char* device = line;
    for (int skipped = 0; skipped < 2; ++skipped) {
        device = std::strchr(device, ' ');
        if (device == nullptr)
            return mount_kind::other;
        ++device;
    }
    char wanted[32];
    const int length = std::snprintf(wanted, sizeof wanted, "%u:%u ", major, minor);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof wanted
        || std::strncmp(device, wanted, static_cast<std::size_t>(length)) != 0)
        return mount_kind::other;
    const char* separator = std::strstr(device, " - ");
    char type[64] = {};
    if (separator == nullptr || std::sscanf(separator, " - %63s", type) != 1)
        return mount_kind::other;
    if (std::strcmp(type, "vfat") == 0 || std::strcmp(type, "msdos") == 0
        || std::strcmp(type, "fuse.fusefat") == 0)
        return mount_kind::fat;
    return std::strcmp(type, "fuse.archivemount") == 0 ? mount_kind::archive : mount_kind::other;
}
