#include "file_probes_posix.h"
#include "file_io_posix.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// The Linux calls that the held file and the shared-folder rules ask for: a
// file's access ACL and capability, a held file opened again through
// /proc/self/fd, which names the open file itself and no path, and the
// rename that replaces nothing.

namespace {

// The access ACL's attribute, as the kernel stores it: a version word, then
// entries of a tag, permissions and an id, all little-endian.
constexpr const char* access_acl_name = "system.posix_acl_access";
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr unsigned acl_user = 0x02;
constexpr unsigned acl_group_obj = 0x04;
constexpr unsigned acl_group = 0x08;
constexpr unsigned acl_mask = 0x10;

// The magic link of the descriptor `fd`, which leads to the open file
// itself, whatever its name now.
struct descriptor_path {
    char text[32];
    explicit descriptor_path(int fd)
    {
        (void)std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
    }
};

} // namespace

bool read_acl_grants(int fd, acl_grants& grants)
{
    grants = {};
    unsigned char value[acl_header_size + 32 * acl_entry_size];
    ssize_t got = fgetxattr(fd, access_acl_name, value, sizeof value);
    if (got < 0 && errno == EBADF) {
        // An O_PATH descriptor serves no fgetxattr; its /proc link does.
        got = getxattr(descriptor_path(fd).text, access_acl_name, value, sizeof value);
    }
    if (got < 0)
        return errno == ENODATA || not_supported(errno);
    const auto field = [&](std::size_t at, std::size_t size) {
        unsigned number = 0;
        for (std::size_t i = size; i-- > 0;)
            number = number << 8 | value[at + i];
        return number;
    };
    mode_t mask = 07;
    bool named_write = false;
    for (std::size_t at = acl_header_size; at + acl_entry_size <= static_cast<std::size_t>(got);
         at += acl_entry_size) {
        const unsigned tag = field(at, 2);
        const auto permissions = static_cast<mode_t>(field(at + 2, 2) & 07);
        const auto id = static_cast<uid_t>(field(at + 4, 4));
        grants.extended = grants.extended || tag == acl_user || tag == acl_group;
        if (tag == acl_group_obj)
            grants.group_bits = permissions;
        if (tag == acl_mask)
            mask = permissions;
        if ((tag == acl_user && id != geteuid() && id != 0) || tag == acl_group)
            named_write = named_write || (permissions & 02) != 0;
    }
    grants.others_write = named_write && (mask & 02) != 0;
    grants.group_bits &= mask;
    return true;
}

bool has_file_capability(int fd) { return fgetxattr(fd, "security.capability", nullptr, 0) > 0; }

int reopen_held(int fd, int flags)
{
    // O_NOFOLLOW would refuse the magic link.
    return open(descriptor_path(fd).text, flags | O_CLOEXEC);
}

int path_only_hold(int fd) { return reopen_held(fd, O_PATH); }

bool rename_without_replacing(int at, const char* from, const char* to)
{
    constexpr unsigned no_replace = 1; // RENAME_NOREPLACE
#ifdef TILETOOLS_HAVE_RENAMEAT2
    // The C library's call where it has one, which a preloaded library can
    // stand in for, as for renameat.
    return renameat2(at, from, at, to, no_replace) == 0;
#else
    return syscall(SYS_renameat2, at, from, at, to, no_replace) == 0;
#endif
}
