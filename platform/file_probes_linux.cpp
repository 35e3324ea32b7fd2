#include "file_probes_posix.h"
#include "file_io_posix.h"
#include "mount_table_posix.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// The Linux probes. They need no kernel headers and no C library wrapper
// newer than the calls themselves: statx, statmount, getdents64, capget
// and getrandom go through syscall(), with the kernel's own records below,
// so that a C library without them (glibc before 2.25 has no getrandom,
// musl 1.2.3 no statx; a bare musl has no linux/*.h) keeps every promise.
// A plain rewrite on ext4, xfs, btrfs or tmpfs costs one fstatfs and one
// statx here, and the ext4 directory's flags: no /proc file is read and no
// directory listed. On FUSE, whose type alone
// does not tell fusefat, archivemount or rclone, statmount() names the one
// mount's subtype; the mount table is read only where the kernel cannot
// (before Linux 6.13, or a filter that refuses the call). The overflow ids
// are read only for an owner that is not the process's own; the directory's
// listing only where its file system may ignore case.

namespace {

// f_type values, as the kernel's magic.h gives them.
constexpr long msdos_magic = 0x4d44;
constexpr long exfat_magic = 0x2011BAB0;
constexpr long ntfs_magic = 0x5346544e;
constexpr long ntfs3_magic = 0x7366746e;
constexpr long cifs_magic = static_cast<long>(0xFF534D42);
constexpr long smb2_magic = static_cast<long>(0xFE534D42);
constexpr long smb_magic = 0x517B;
constexpr long fuse_magic = 0x65735546;
constexpr long ext4_magic = 0xEF53;
constexpr long f2fs_magic = static_cast<long>(0xF2F52010);
constexpr long overlay_magic = 0x794c7630;

// The inode flags' ioctl and bits (linux/fs.h).
constexpr unsigned long get_inode_flags = _IOR('f', 1, long);
constexpr int append_only_flag = 0x00000020;
constexpr int case_folding_flag = 0x40000000;

// statx's record and bits (linux/stat.h), 256 bytes.
struct statx_time {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    std::int32_t reserved;
};
struct statx_record {
    std::uint32_t mask;
    std::uint32_t block_size;
    std::uint64_t attributes;
    std::uint32_t links;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint16_t mode;
    std::uint16_t spare0;
    std::uint64_t inode;
    std::uint64_t size;
    std::uint64_t blocks;
    std::uint64_t attributes_mask;
    statx_time times[4];
    std::uint32_t devices[4];
    std::uint64_t spare[14];
};
static_assert(sizeof(statx_record) == 256, "statx's record as the kernel lays it out");
constexpr unsigned statx_mode = 0x2;
constexpr unsigned statx_uid = 0x8;
constexpr unsigned statx_unique_mount_id = 0x4000; // in spare[0]
constexpr std::uint64_t statx_append = 0x20;

// statmount()'s request and the fixed part of its answer (linux/mount.h),
// whose strings follow at `strings`, each field an offset into them.
constexpr long statmount_call = 457; // the same number on every architecture
struct mount_id_request {
    std::uint32_t size;
    std::uint32_t spare;
    std::uint64_t mount_id;
    std::uint64_t asked;
};
constexpr std::size_t statmount_mask_at = 8;
constexpr std::size_t statmount_type_at = 36;
constexpr std::size_t statmount_subtype_at = 120;
constexpr std::size_t statmount_supported_at = 144;
constexpr std::size_t statmount_strings_at = 512;
constexpr std::uint64_t statmount_type = 0x20;
constexpr std::uint64_t statmount_subtype = 0x100;
constexpr std::uint64_t statmount_supported = 0x1000;

// The extended attribute in which ntfs-3g and ntfs3 show a file's DOS
// attributes, big-endian.
constexpr const char* dos_attributes_name = "system.ntfs_attrib_be";

// capget's records (linux/capability.h): version 3 takes two data words.
struct capability_header {
    std::uint32_t version;
    int pid;
};
struct capability_data {
    std::uint32_t effective;
    std::uint32_t permitted;
    std::uint32_t inheritable;
};
constexpr std::uint32_t capability_version_3 = 0x20080522;
constexpr unsigned cap_fowner = 3;

// A getdents64 entry: its length at offset 16, its name at 19.
constexpr std::size_t entry_length_at = 16;
constexpr std::size_t entry_name_at = 19;

// A field of the answer at `at`.
template <typename Field> Field answer_field(const unsigned char* answer, std::size_t at)
{
    Field field{};
    std::memcpy(&field, answer + at, sizeof field);
    return field;
}

// Writes the type of the mount that holds the open file `fd` (or, where it
// is -1, the file `name`) into `type` as mountinfo writes it ("fuse.rclone"),
// from statmount() for that one mount. False where the kernel cannot say:
// no unique mount id from statx, no statmount (ENOSYS before Linux 6.8,
// EPERM under a filter), or a kernel that tells no subtype.
bool type_from_statmount(int fd, const char* name, char* type, std::size_t capacity)
{
    statx_record status{};
    const bool by_fd = fd >= 0;
    const long got = syscall(SYS_statx, by_fd ? fd : AT_FDCWD, by_fd ? "" : name,
                             by_fd ? AT_EMPTY_PATH : 0, statx_unique_mount_id, &status);
    if (got != 0 || (status.mask & statx_unique_mount_id) == 0)
        return false;
    const mount_id_request request{sizeof request, 0, status.spare[0],
                                   statmount_type | statmount_subtype | statmount_supported};
    alignas(8) static unsigned char answer[4096];
    if (syscall(statmount_call, &request, answer, sizeof answer - 1, 0) != 0)
        return false;
    answer[sizeof answer - 1] = '\0';
    const auto mask = answer_field<std::uint64_t>(answer, statmount_mask_at);
    // Where the kernel tells subtypes, a mask without one says there is none.
    const bool tells_subtypes = (mask & statmount_supported) != 0
        && (answer_field<std::uint64_t>(answer, statmount_supported_at) & statmount_subtype) != 0;
    if ((mask & statmount_type) == 0 || ((mask & statmount_subtype) == 0 && !tells_subtypes))
        return false;
    const auto string_at = [&](std::size_t field) {
        const auto offset = answer_field<std::uint32_t>(answer, field);
        return offset < sizeof answer - statmount_strings_at - 1
            ? reinterpret_cast<const char*>(answer + statmount_strings_at + offset)
            : "";
    };
    const char* subtype = (mask & statmount_subtype) != 0 ? string_at(statmount_subtype_at) : "";
    const int length = std::snprintf(type, capacity, *subtype ? "%s.%s" : "%s%s",
                                     string_at(statmount_type_at), subtype);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

// What kind of mount holds files of the device `device`, from
// /proc/self/mountinfo.
mount_kind kind_from_mount_table(dev_t device)
{
    const file_guard mounts{open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
    if (mounts.fd < 0)
        return mount_kind::other;
    static char text[65536];
    std::size_t kept = 0;
    for (;;) {
        const ssize_t got = read(mounts.fd, text + kept, sizeof text - 1 - kept);
        if (got <= 0)
            return mount_kind::other;
        kept += static_cast<std::size_t>(got);
        text[kept] = '\0';
        char* line = text;
        for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            const mount_kind kind = kind_of_mount(line, major(device), minor(device));
            if (kind != mount_kind::other)
                return kind;
        }
        // The line not yet whole moves to the front.
        kept = std::strlen(line);
        std::memmove(text, line, kept);
        if (kept == sizeof text - 1)
            return mount_kind::other;
    }
}

// The kind of the FUSE mount that holds the open file `fd` (or, where it is
// -1, the file `name`): by statmount(), else from the mount table.
mount_kind fuse_mount_kind(int fd, const char* name)
{
    char type[128];
    if (type_from_statmount(fd, name, type, sizeof type))
        return kind_of_type(type);
    struct stat status {};
    return (fd >= 0 ? status_of(fd, status) : status_at(AT_FDCWD, name, status, 0))
        ? kind_from_mount_table(status.st_dev)
        : mount_kind::other;
}

// Reads the number in the file `path` (a /proc setting) into `value`.
bool read_number(const char* path, unsigned long& value)
{
    char text[32] = {};
    const file_guard file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 || read(file.fd, text, sizeof text - 1) <= 0)
        return false;
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return end != text;
}

// Whether the process runs in a user namespace other than the first: its
// uid map then maps less than every id onto itself.
bool in_a_user_namespace()
{
    char map[64] = {};
    const file_guard file{open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 || read(file.fd, map, sizeof map - 1) <= 0)
        return false;
    // "0 0 4294967295": three numbers, each after blanks.
    unsigned long numbers[3] = {};
    const char* at = map;
    for (unsigned long& number : numbers) {
        char* end = nullptr;
        number = std::strtoul(at, &end, 10);
        if (end == at)
            return true;
        at = end;
    }
    return numbers[0] != 0 || numbers[1] != 0 || numbers[2] != 4294967295ul;
}

} // namespace

file_system_facts probe_file_system(int fd, const char* name)
{
    file_system_facts facts;
    struct statfs file_system {};
    if ((fd >= 0 ? fstatfs(fd, &file_system) : statfs(name, &file_system)) != 0)
        return facts;
    const long type = static_cast<long>(file_system.f_type);
    facts.renames_alter_names = type == msdos_magic;
    facts.may_ignore_case = type == msdos_magic || type == exfat_magic || type == ntfs_magic
        || type == ntfs3_magic || type == cifs_magic || type == smb2_magic || type == smb_magic
        || type == fuse_magic;
    facts.directories_may_fold_case = type == ext4_magic || type == f2fs_magic;
    facts.may_hold_dos_attributes = type == ntfs3_magic;
    facts.copies_up = type == overlay_magic;
    facts.opens_block_renames = type == fuse_magic;
    if (type != fuse_magic)
        return facts;
    facts.numbers_files = false;
    const mount_kind kind = fuse_mount_kind(fd, name);
    facts.renames_alter_names = kind == mount_kind::fat;
    facts.renames_lose_content = kind == mount_kind::archive;
    facts.attribute_listing_fails = kind == mount_kind::rclone;
    facts.may_hold_dos_attributes = kind == mount_kind::unnamed_fuse;
    return facts;
}

bool probe_directory(int at, bool readable, const file_system_facts& file_system,
                     directory_facts& directory)
{
    // statx tells the append-only flag without read rights on the directory;
    // "." in the directory is the directory itself.
    statx_record status{};
    bool append_known = false;
    const bool by_statx = syscall(SYS_statx, at, ".", 0, statx_mode | statx_uid, &status) == 0;
    if (by_statx) {
        directory.mode = status.mode;
        directory.owner = status.uid;
        append_known = (status.attributes_mask & statx_append) != 0;
        directory.allows_removal = (status.attributes & statx_append) == 0;
    } else {
        struct stat plain {};
        if (!status_at(at, ".", plain, 0))
            return false;
        directory.mode = plain.st_mode;
        directory.owner = plain.st_uid;
    }
    // The inode flags, where they tell more: case folding on ext4 and f2fs,
    // and append-only where statx did not say.
    if (!readable || (append_known && !file_system.directories_may_fold_case))
        return true;
    int flags = 0;
    if (syscall(SYS_ioctl, at, get_inode_flags, &flags) != 0)
        return true;
    if (!append_known)
        directory.allows_removal = (flags & append_only_flag) == 0;
    directory.ignores_case = (flags & case_folding_flag) != 0;
    return true;
}

bool owner_unknown_here(const struct stat& old)
{
    unsigned long overflow_uid = 65534;
    unsigned long overflow_gid = 65534;
    read_number("/proc/sys/kernel/overflowuid", overflow_uid);
    read_number("/proc/sys/kernel/overflowgid", overflow_gid);
    return (old.st_uid == overflow_uid || old.st_gid == overflow_gid) && in_a_user_namespace();
}

bool may_remove_others_files()
{
    capability_header header{capability_version_3, 0};
    capability_data data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return geteuid() == 0;
    return (data[cap_fowner / 32].effective & (1u << (cap_fowner % 32))) != 0;
}

void use_name_as_listed(int held, char* name, std::size_t capacity, const struct stat& old)
{
    // A descriptor of its own, read from the start.
    const file_guard directory{openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd < 0)
        return;
    // Static: the tools allocate nothing.
    alignas(8) static char entries[32768];
    static char the_file[NAME_MAX + 1];
    static char only_other_case[NAME_MAX + 1];
    the_file[0] = '\0';
    only_other_case[0] = '\0';
    int other_cases = 0;
    for (long got; (got = syscall(SYS_getdents64, directory.fd, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            std::uint16_t length = 0;
            std::memcpy(&length, entries + at + entry_length_at, sizeof length);
            const char* listed = entries + at + entry_name_at;
            at += length;
            if (std::strcmp(listed, name) == 0)
                return;
            if (!same_but_for_ascii_case(listed, name) || std::strlen(listed) > NAME_MAX)
                continue;
            ++other_cases;
            std::memcpy(only_other_case, listed, std::strlen(listed) + 1);
            struct stat status {};
            if (status_at(directory.fd, listed, status, AT_SYMLINK_NOFOLLOW)
                && status.st_dev == old.st_dev && status.st_ino == old.st_ino)
                std::memcpy(the_file, listed, std::strlen(listed) + 1);
        }
    }
    // The entry that is the file (the same inode), or, where the file
    // system gives each name its own inode number (FUSE), the one entry that
    // differs from the name passed only in case.
    const char* chosen = the_file[0] ? the_file : other_cases == 1 ? only_other_case : "";
    if (*chosen && std::strlen(chosen) < capacity)
        std::memcpy(name, chosen, std::strlen(chosen) + 1);
}

bool hard_links_protected()
{
    unsigned long protection = 0;
    return read_number("/proc/sys/fs/protected_hardlinks", protection) && protection == 1;
}

bool can_flush_file_system() { return true; }

bool flush_file_system(int fd) { return syncfs(fd) == 0; }

bool read_dos_attributes(int fd, std::uint32_t& attributes)
{
    unsigned char value[4] = {};
    if (fgetxattr(fd, dos_attributes_name, value, sizeof value) != sizeof value)
        return false;
    attributes = static_cast<std::uint32_t>(value[0]) << 24
        | static_cast<std::uint32_t>(value[1]) << 16 | static_cast<std::uint32_t>(value[2]) << 8
        | value[3];
    return true;
}

bool set_dos_attributes(int fd, std::uint32_t attributes)
{
    const unsigned char value[4] = {
        static_cast<unsigned char>(attributes >> 24), static_cast<unsigned char>(attributes >> 16),
        static_cast<unsigned char>(attributes >> 8), static_cast<unsigned char>(attributes)};
    std::uint32_t held = 0;
    return fsetxattr(fd, dos_attributes_name, value, sizeof value, 0) == 0
        && read_dos_attributes(fd, held) && (held & dos_settable) == (attributes & dos_settable);
}

#if defined(__i386__)
// The kernel's struct stat64 on i386 (asm/stat.h), 96 bytes, packed as the
// i386 ABI packs it.
struct kernel_status {
    std::uint64_t device;
    std::uint8_t padding[4];
    std::uint32_t short_inode;
    std::uint32_t mode;
    std::uint32_t links;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint64_t special_device;
    std::uint8_t more_padding[4];
    std::int64_t size;
    std::uint32_t block_size;
    std::uint64_t blocks;
    std::uint32_t times[6]; // access, modification, change: seconds, nanoseconds
    std::uint64_t inode;
} __attribute__((packed));
static_assert(sizeof(kernel_status) == 96, "struct stat64 as the i386 kernel lays it out");

bool status_by_older_call(int at, const char* name, struct stat& status, int flags)
{
    kernel_status got{};
    if (syscall(SYS_fstatat64, at, name ? name : "", &got, name ? flags : AT_EMPTY_PATH) != 0)
        return false;
    status = {};
    status.st_dev = static_cast<dev_t>(got.device);
    status.st_ino = static_cast<ino_t>(got.inode);
    status.st_mode = got.mode;
    status.st_nlink = got.links;
    status.st_uid = got.uid;
    status.st_gid = got.gid;
    status.st_rdev = static_cast<dev_t>(got.special_device);
    status.st_size = got.size;
    status.st_blksize = static_cast<blksize_t>(got.block_size);
    status.st_blocks = static_cast<blkcnt_t>(got.blocks);
    // Unsigned 32-bit seconds, which reach 2106.
    status.st_atim = {static_cast<time_t>(got.times[0]), static_cast<long>(got.times[1])};
    status.st_mtim = {static_cast<time_t>(got.times[2]), static_cast<long>(got.times[3])};
    status.st_ctim = {static_cast<time_t>(got.times[4]), static_cast<long>(got.times[5])};
    return true;
}
#else
// The C libraries of 64-bit systems do not build stat on statx; on 32-bit
// ARM the older call's record is not known here, and a refusal stands.
bool status_by_older_call(int, const char*, struct stat&, int) { return false; }
#endif

bool random_bytes(unsigned char* bytes, std::size_t count)
{
    constexpr unsigned never_block = 0x1; // GRND_NONBLOCK
    return syscall(SYS_getrandom, bytes, count, never_block) == static_cast<long>(count);
}
