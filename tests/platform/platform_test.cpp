// What platform/'s headers promise to a caller, checked in-process: on a
// failure, errno keeps the cause of the first failure, not that of the
// clean-up after it; and a FAT file is known by its mount's own line of
// the mount table, whatever other devices' numbers look like.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mount_table_posix.h"
#include "read_file.h"
#include "replace_file.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

const unsigned char image[4096] = {};

TEST(ReplaceFile, APathThroughAFileIsCannotOpenWithENOTDIR)
{
    scratch_folder folder;
    write_file(folder / "level1.pln", old_level);
    errno = 0;
    held_file held;
    EXPECT_EQ(
        replace_file((folder / "level1.pln" / "empty.til").c_str(), image, sizeof image, held),
        replace_status::cannot_open);
    EXPECT_EQ(errno, ENOTDIR);
}

// Under a file-size limit the write fails with EFBIG; the removal of the
// temporary file and the closes after it must not change errno. Run in a
// child, whose limit goes with it.
TEST(ReplaceFile, AFailedWriteKeepsItsCauseThroughTheCleanUp)
{
    scratch_folder folder;
    write_file(folder / "empty.til", patterned(3000, 1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        errno = 0;
        held_file held;
        const replace_status status =
            replace_file((folder / "empty.til").c_str(), image, sizeof image, held);
        _exit(status == replace_status::cannot_write && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "not cannot_write with errno EFBIG (status " << status << ")";
    EXPECT_EQ(read_file(folder / "empty.til"), patterned(3000, 1));
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"empty.til"});
}

TEST(ReadFirstBytes, AFolderIsCannotReadWithEISDIR)
{
    scratch_folder folder;
    unsigned char buffer[16];
    std::size_t count = 99;
    errno = 0;
    EXPECT_EQ(read_first_bytes(folder.path().c_str(), buffer, sizeof buffer, count, fifo::refused),
              read_status::cannot_read);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(count, 0u);
}

TEST(ReadFirstBytes, AMissingFileIsCannotOpenWithENOENT)
{
    scratch_folder folder;
    unsigned char buffer[16];
    std::size_t count = 99;
    errno = 0;
    EXPECT_EQ(read_first_bytes((folder / "tiles.pln").c_str(), buffer, sizeof buffer, count,
                               fifo::waits_for_writer),
              read_status::cannot_open);
    EXPECT_EQ(errno, ENOENT);
}

// A line of a made-up mount table, the device asked about, and what the
// line says of that device's mount.
struct mount_line_case {
    const char* name;
    const char* line;
    unsigned major;
    unsigned minor;
    mount_kind kind;
};

constexpr mount_kind fat = mount_kind::fat;
constexpr mount_kind archive = mount_kind::archive;
constexpr mount_kind other = mount_kind::other;

class MountTable : public testing::TestWithParam<mount_line_case> {};

TEST_P(MountTable, KnowsAMountByItsWholeDeviceNumber)
{
    const mount_line_case& c = GetParam();
    EXPECT_EQ(kind_of_mount(c.line, c.major, c.minor), c.kind) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MountTable,
    testing::Values(
        mount_line_case{
            "vfat_stick",
            "40 25 8:17 / /media/stick rw,relatime shared:9 - vfat /dev/sdb1 rw,fmask=0022", 8, 17,
            fat},
        // The level's ext4 on 8:1, mounted after a FAT stick on 8:17.
        mount_line_case{"other_minor_that_starts_alike",
                        "40 25 8:17 / /media/stick rw - vfat /dev/sdb1 rw", 8, 1, other},
        mount_line_case{"other_major_that_ends_alike",
                        "41 25 18:1 / /media/card rw - vfat /dev/card rw", 8, 1, other},
        mount_line_case{"same_device_not_fat", "26 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw", 8,
                        1, other},
        mount_line_case{"device_only_in_the_options",
                        "27 26 0:45 /8:1 /srv rw master:8:1 - vfat /dev/x rw", 8, 1, other},
        mount_line_case{"msdos", "42 25 7:3 / /mnt rw - msdos /dev/loop3 rw", 7, 3, fat},
        mount_line_case{"fusefat", "43 25 0:52 / /mnt rw,nosuid - fuse.fusefat /img rw", 0, 52,
                        fat},
        mount_line_case{"exfat_has_no_short_names",
                        "44 25 0:53 / /mnt rw - fuse.exfat /dev/loop4 rw", 0, 53, other},
        mount_line_case{"archivemount",
                        "46 25 0:54 / /mnt rw,nosuid - fuse.archivemount archivemount rw", 0, 54,
                        archive},
        mount_line_case{"fuse_zip_renames_well",
                        "47 25 0:55 / /mnt rw - fuse.fuse-zip fuse-zip rw", 0, 55, other},
        mount_line_case{"rclone", "48 25 0:56 / /cloud rw,nosuid - fuse.rclone remote: rw", 0, 56,
                        mount_kind::rclone},
        // ntfs-3g names no subtype, on an image or on a device.
        mount_line_case{"ntfs_3g_on_an_image", "49 25 0:57 / /win rw - fuse /img rw", 0, 57,
                        mount_kind::unnamed_fuse},
        mount_line_case{"ntfs_3g_on_a_device", "50 25 8:2 / /win rw - fuseblk /dev/sda2 rw", 8, 2,
                        mount_kind::unnamed_fuse},
        mount_line_case{"truncated_line", "45 25 8:1", 8, 1, other}),
    row_name());

} // namespace
