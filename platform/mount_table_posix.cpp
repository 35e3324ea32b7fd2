/*
 * Sorts a mount by the file-system type in its mountinfo line, after checking that the line is for
 * the wanted device; a line that does not parse gives mount_kind::other.
 */
#include "mount_table_posix.h"

#include <cstdio>
#include <cstring>

mount_kind kind_of_type(const char* type)
{
    const auto is = [type](const char* name) { return std::strcmp(type, name) == 0; };
    if (is("vfat") || is("msdos") || is("fuse.fusefat"))
        return mount_kind::fat;
    if (is("fuse.archivemount"))
        return mount_kind::archive;
    if (is("fuse.rclone"))
        return mount_kind::rclone;
    return is("fuse") || is("fuseblk") ? mount_kind::unnamed_fuse : mount_kind::other;
}

mount_kind kind_of_mount(const char* line, unsigned major, unsigned minor)
{
    // "36 35 8:1 /root /point options optional-fields - type source options"
    const char* device = line;
    // Two spaces are skipped: in "36 35 8:1 /root" the pointer ends at "8:1".
    for (int skipped = 0; skipped < 2; ++skipped) {
        device = std::strchr(device, ' ');
        if (device == nullptr)
            return mount_kind::other;
        ++device;
    }
    char wanted[32];
    const int length = std::snprintf(wanted, sizeof wanted, "%u:%u ", major, minor);
    // The space that ends `wanted` is compared too, so "8:1 " does not match "8:17 ".
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof wanted
        || std::strncmp(device, wanted, static_cast<std::size_t>(length)) != 0)
        return mount_kind::other;
    // The optional fields vary in number, so the type is found by the separator after them.
    const char* separator = std::strstr(device, " - ");
    char type[64] = {};
    if (separator == nullptr || std::sscanf(separator, " - %63s", type) != 1)
        return mount_kind::other;
    return kind_of_type(type);
}
