// Both tools on really mounted file systems and setups where users keep
// their data: each case mounts one, lays out a folder per scenario, and
// checks the whole outcome of each run there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "built_tools.h"
#include "generic_posix.h"
#include "kept_properties.h"
#include "mounts.h"
#include "test_support.h"
#include "tool_facts.h"
#include "webdav_server.h"

namespace {

using ::operator<<;

const std::string tilepatch = TILEPATCH_PATH;

// How the runs end: all of them well; each with its failure said (a full
// file system: "Unable to write"; a read-only one: "Unable to open"); or,
// in a file system without a free inode, existing files rewritten in place
// and a missing one "Unable to open".
enum class outcome { works, full, read_only, no_free_inode };

struct filesystem_case {
    const char* name;
    std::vector<program_in_package> needs;
    // Mounts the file system below `scratch` and returns the folder on it
    // to work in.
    std::function<fs::path(const fs::path& scratch, mount_stack&)> mount;
    outcome expected = outcome::works;
    // Turns the laid-out folder `root` into the setup under test (full, read
    // only, files mounted over the targets) and returns the folder to run in.
    std::function<fs::path(const fs::path& root, const fs::path& scratch, mount_stack&)> seal =
        [](const fs::path& root, const fs::path&, mount_stack&) { return root; };
};

// A file system of `format` on a loop device, mounted by `mount_with` (its
// command, then device and point).
auto on_loop(const char* format, std::vector<std::string> mount_with = {"mount"})
{
    return [=](const fs::path& scratch, mount_stack& mounts) {
        return mount_on_loop(format, mount_with, scratch, mounts);
    };
}

// A tmpfs mounted with the options "size=`size`".
auto on_tmpfs(const char* size)
{
    return [=](const fs::path& scratch, mount_stack& mounts) {
        const fs::path point = scratch / "mnt";
        fs::create_directory(point);
        mounts.mount({"mount", "-t", "tmpfs", "-o", std::string("size=") + size, "tiletools-test",
                      point.string()},
                     point);
        return point;
    };
}

fs::path plain_folder(const fs::path& scratch, mount_stack&)
{
    fs::create_directory(scratch / "data");
    return scratch / "data";
}

// Fills the file system that holds `root` until not one more byte fits.
fs::path fill_up(const fs::path& root, const fs::path&, mount_stack&)
{
    std::FILE* filler = std::fopen((root / "filler").c_str(), "wb");
    if (!filler)
        throw std::runtime_error("cannot make the filler");
    const bytes chunk(4096, 'f');
    std::setvbuf(filler, nullptr, _IONBF, 0);
    while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size()) {}
    while (std::fwrite("f", 1, 1, filler) == 1) {}
    std::fclose(filler);
    return root;
}

// Uses up every free inode of the file system that holds `root`, with
// empty files beside the scenarios' folders.
fs::path use_up_inodes(const fs::path& root, const fs::path&, mount_stack&)
{
    for (int n = 0;; ++n) {
        const fs::path filler = root / ("filler-" + std::to_string(n));
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno != ENOSPC)
                fail_with_errno("cannot make " + filler.string());
            return root;
        }
        close(fd);
    }
}

// The laid-out folder seen through a read-only bind mount.
fs::path read_only_view(const fs::path& root, const fs::path& scratch, mount_stack& mounts)
{
    const fs::path point = scratch / "read-only";
    fs::create_directory(point);
    mounts.mount({"mount", "--bind", root.string(), point.string()}, point);
    run_or_throw({"mount", "-o", "remount,bind,ro", point.string()});
    return point;
}

// Each target that exists is a mount point: a file elsewhere, bind-mounted
// over it, as a container's volume is.
fs::path volumes_over_targets(const fs::path& root, const fs::path& scratch, mount_stack& mounts)
{
    const fs::path volumes = scratch / "volumes";
    fs::create_directory(volumes);
    for (const char* target : {"tilepatch/level1.pln", "zerofill_replacing/empty.til"}) {
        const fs::path volume = volumes / fs::path(target).filename();
        fs::copy_file(root / target, volume);
        mounts.mount({"mount", "--bind", volume.string(), (root / target).string()},
                     root / target);
    }
    return root;
}

// A btrfs subvolume on a loop device, to be laid out and then snapshotted.
fs::path btrfs_subvolume(const fs::path& scratch, mount_stack& mounts)
{
    const fs::path data = mount_on_loop("btrfs", {"mount"}, scratch, mounts);
    run_or_throw({"btrfs", "-q", "subvolume", "create", (data / "game").string()});
    return data / "game";
}

// A snapshot of the laid-out subvolume `root`, read-only where asked, as a
// backup tool leaves one: the runs are in the snapshot.
template <bool read_only> fs::path snapshot(const fs::path& root, const fs::path&, mount_stack&)
{
    const fs::path taken = root.parent_path() / "snapshot";
    std::vector<std::string> command{"btrfs", "-q", "subvolume", "snapshot"};
    if (read_only)
        command.push_back("-r");
    command.insert(command.end(), {root.string(), taken.string()});
    run_or_throw(command);
    return taken;
}

const filesystem_case cases[] = {
    {"ext4", needs_of(disk_format_named("ext4")), on_loop("ext4")},
    {"xfs", needs_of(disk_format_named("xfs")), on_loop("xfs")},
    {"btrfs", needs_of(disk_format_named("btrfs")), on_loop("btrfs")},
    {"tmpfs", {}, on_tmpfs("1m")},
    {"fat", needs_of(disk_format_named("fat"), {{"fusefat", "fusefat"}}),
     [](const fs::path& scratch, mount_stack& mounts) {
         const fs::path image = scratch / "image";
         make_disk_image(disk_format_named("fat"), image);
         const fs::path point = scratch / "mnt";
         fs::create_directory(point);
         mounts.mount({"fusefat", "-o", "rw+", image.string(), point.string()}, point);
         return point;
     }},
    {"exfat", needs_of(disk_format_named("exfat"), {{"mount.exfat-fuse", "exfat-fuse"}}),
     on_loop("exfat", {"mount.exfat-fuse"})},
    {"ntfs_3g", needs_of(disk_format_named("ntfs"), {{"ntfs-3g", "ntfs-3g"}}),
     on_loop("ntfs", {"ntfs-3g"})},
    {"lowntfs_3g_ignoring_case", needs_of(disk_format_named("ntfs"), {{"lowntfs-3g", "ntfs-3g"}}),
     on_loop("ntfs", {"lowntfs-3g", "-o", "ignore_case"})},
    {"rclone_local_remote", rclone_needs(), mount_rclone},
    {"mergerfs_pool_numbered_by_hash", {{"mergerfs", "mergerfs"}}, mount_mergerfs_pool},
    {"bindfs", {{"bindfs", "bindfs"}}, mount_bindfs},
    {"unionfs_fuse_copying_up", {{"unionfs", "unionfs-fuse"}}, mount_unionfs},
    {"encfs", {{"encfs", "encfs"}}, mount_encfs},
    {"cryfs", {{"cryfs", "cryfs"}}, mount_cryfs},
    {"securefs", {{"securefs", "securefs"}}, mount_securefs},
    {"btrfs_snapshot", needs_of(disk_format_named("btrfs")), btrfs_subvolume, outcome::works,
     snapshot<false>},
    {"btrfs_read_only_snapshot", needs_of(disk_format_named("btrfs")), btrfs_subvolume,
     outcome::read_only, snapshot<true>},
    {"bind_mounted_files", {}, plain_folder, outcome::works, volumes_over_targets},
    {"full_tmpfs", {}, on_tmpfs("64k"), outcome::full, fill_up},
    // A full ext4 image through fuse2fs: no block left, inodes to spare. A
    // create there says ENOSPC, which is no reason to go in place (fuse2fs
    // answers an in-place write with ENOSPC too, though it stored it).
    {"full_fuse2fs", needs_of(disk_format_named("ext4"), {{"fuse2fs", "fuse2fs"}}),
     [](const fs::path& scratch, mount_stack& mounts) {
         const fs::path image = scratch / "disk.img";
         make_disk_image(disk_format_named("ext4"), image);
         const fs::path point = scratch / "mnt";
         fs::create_directory(point);
         mounts.mount({"fuse2fs", "-o", "fakeroot", image.string(), point.string()}, point);
         fs::create_directory(point / "data");
         return point / "data";
     },
     outcome::full, fill_up},
    // Blocks to spare, but no inode for a new file: `df -h` shows 1% used.
    {"tmpfs_without_free_inodes",
     {},
     on_tmpfs("1m,nr_inodes=64"),
     outcome::no_free_inode,
     use_up_inodes},
    {"read_only_bind_mount", {}, plain_folder, outcome::read_only, read_only_view},
};

// Each standard scenario in a folder of its name below `root`.
void lay_out_scenarios(const fs::path& root)
{
    for (const standard_scenario& s : standard_scenarios()) {
        fs::create_directory(root / s.name);
        lay_out(s, root / s.name);
    }
}

class FileSystems : public testing::TestWithParam<filesystem_case> {};

TEST_P(FileSystems, BothToolsWorkOrSayWhy)
{
    SKIP_WITHOUT_MOUNTS();
    const filesystem_case& c = GetParam();
    SKIP_UNLESS_MET(unless_installed(c.needs));
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path laid_out = c.mount(scratch.path(), mounts);
    lay_out_scenarios(laid_out);
    const fs::path root = c.seal(laid_out, scratch.path(), mounts);

    // "Unable to open" where the file cannot even be opened for writing, or
    // a missing one cannot be made.
    const std::string failure_word = c.expected == outcome::full ? "write" : "open";
    for (const standard_scenario& s : standard_scenarios()) {
        SCOPED_TRACE(s.name);
        const fs::path folder = root / s.name;
        const fs::path target = folder / s.target;
        const ino_t before = s.old_content ? stat_of(target).st_ino : 0;
        const run_result r = run_tool(built(s.tool), folder);
        const bytes& said = said_by(s.tool, r);
        EXPECT_EQ(said_elsewhere(s.tool, r), "");
        const bool rewritten_in_place = c.expected == outcome::no_free_inode && s.old_content;
        if (c.expected == outcome::works || rewritten_in_place) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(said, s.tool.report);
            EXPECT_SAME_BYTES(read_file(target), s.new_content);
            EXPECT_EQ(names_in(folder), s.names);
            if (rewritten_in_place) {
                EXPECT_EQ(stat_of(target).st_ino, before) << "not rewritten in place";
            }
        } else {
            EXPECT_EQ(r.status, s.tool.failure_status);
            EXPECT_EQ(said, "Unable to " + failure_word + " " + s.target + "\n");
            if (s.old_content) {
                EXPECT_EQ(read_file(target), *s.old_content);
                EXPECT_EQ(names_in(folder), s.names);
            } else {
                EXPECT_EQ(names_in(folder), std::vector<std::string>{});
            }
        }
        if (&s.tool == &tilepatch_facts) {
            EXPECT_EQ(read_file(folder / "tiles.pln"), tile_source);
        }
    }
    // A file mounted over a target is rewritten where it really lives.
    const fs::path volumes = scratch / "volumes";
    if (fs::exists(volumes)) {
        EXPECT_EQ(read_file(volumes / "level1.pln"), patched(old_level, tile_source));
        EXPECT_EQ(read_file(volumes / "empty.til"), blank);
    }
}

INSTANTIATE_TEST_SUITE_P(Mounted, FileSystems, testing::ValuesIn(cases), row_name());

// The file systems that hold ACLs and extended attributes, where a rewrite
// must keep them.
std::vector<filesystem_case> with_attributes()
{
    std::vector<filesystem_case> chosen;
    for (const filesystem_case& c : cases)
        for (const char* name : {"ext4", "xfs", "btrfs", "tmpfs"})
            if (std::string(c.name) == name)
                chosen.push_back(c);
    return chosen;
}

class FileSystemsWithAttributes : public testing::TestWithParam<filesystem_case> {};

TEST_P(FileSystemsWithAttributes, RewritesKeepWhatTheFileCarried)
{
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed(GetParam().needs));
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path root = GetParam().mount(scratch.path(), mounts);
    // The owner's runs must reach the folders on the mount.
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    const std::string why = why_attributes_are_unavailable(root);
    ASSERT_EQ(why, "");
    for (std::size_t i = 0; i < property_row_count; ++i) {
        SCOPED_TRACE(property_rows[i].name);
        const fs::path folder = root / property_rows[i].name;
        fs::create_directory(folder);
        check_rewrites_keep(property_rows[i], folder);
    }
}

INSTANTIATE_TEST_SUITE_P(Mounted, FileSystemsWithAttributes, testing::ValuesIn(with_attributes()),
                         row_name());

// Names as a DOS program and a case-blind folder know them. A FAT image
// written by mtools holds LEVEL1.PLN and TILES.PLN as short 8.3 names only,
// as DOS writes them; after tilepatch (which opens level1.pln) the folder
// must still list LEVEL1.PLN, with no ~1 name, and an exFAT folder must
// still list LEVEL1.PLN in its own case.
TEST(CaseBlindFolders, AFatFileKeepsItsShortName)
{
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed(needs_of(
        disk_format_named("fat"),
        {{"fusefat", "fusefat"}, {"mcopy", "mtools"}, {"mdir", "mtools"}, {"mtype", "mtools"}})));
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path image = scratch / "image";
    make_disk_image(disk_format_named("fat"), image);
    write_file(scratch / "level", old_level);
    write_file(scratch / "tiles", tile_source);
    run_or_throw({"mcopy", "-i", image.string(), (scratch / "level").string(), "::LEVEL1.PLN"});
    run_or_throw({"mcopy", "-i", image.string(), (scratch / "tiles").string(), "::TILES.PLN"});
    const fs::path point = scratch / "mnt";
    fs::create_directory(point);
    mounts.mount({"fusefat", "-o", "rw+", image.string(), point.string()}, point);

    const run_result r = run_tool(tilepatch, point);
    mounts.unmount(point);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // fusefat marks the volume in use in the FAT's first entry, which mtools
    // would refuse.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const run_result listed = run_tool({"mdir", "-i", image.string(), "::"}, scratch.path());
    const run_result level =
        run_tool({"mtype", "-i", image.string(), "::LEVEL1.PLN"}, scratch.path());
    unsetenv("MTOOLS_SKIP_CHECK");
    EXPECT_SAME_BYTES(level.out, patched(old_level, tile_source));
    if (generic_posix_build) {
        // A generic build cannot tell FAT: it renames, and the short name
        // that DOS wrote is gone.
        EXPECT_EQ(listed.out.find("LEVEL1   PLN"), std::string::npos) << listed.out;
        return;
    }
    EXPECT_NE(listed.out.find("LEVEL1   PLN"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("~"), std::string::npos) << listed.out;
}

// An exFAT folder lists LEVEL1.PLN (or LEVELZ.PLN, which a link names as
// levelz.pln); the rewrite must keep the case the folder lists, whatever
// else it lists beside it and however long its listing is.
struct exfat_case {
    const char* name;
    const char* listed;              // the level's name as the folder holds it
    std::vector<std::string> beside; // other files there
    bool linked = false;             // the tool runs elsewhere, its level1.pln a link
    std::size_t listed_before = 0;   // entries the folder must list before the level
};

// Where `name` stands in the folder's own listing order.
std::size_t listing_position(const fs::path& folder, const std::string& name)
{
    std::size_t position = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() == name)
            return position;
        ++position;
    }
    return position;
}

// `count` files with names of 40 characters or more, so that a listing
// takes several reads of the folder.
std::vector<std::string> many_files(int count)
{
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n)
        names.push_back("listed-before-the-level-file-number-" + std::to_string(10000 + n));
    return names;
}

class ExfatFolders : public testing::TestWithParam<exfat_case> {};

TEST_P(ExfatFolders, KeepTheCaseTheirFolderLists)
{
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed(
        needs_of(disk_format_named("exfat"), {{"mount.exfat-fuse", "exfat-fuse"}})));
    const exfat_case& c = GetParam();
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path root = on_loop("exfat", {"mount.exfat-fuse"})(scratch.path(), mounts);
    // exfat-fuse lists the newest entry first: the level goes in first.
    write_file(root / c.listed, old_level);
    for (const std::string& name : c.beside)
        write_file(root / name, "");
    ASSERT_GE(listing_position(root, c.listed), c.listed_before);
    std::string lower = c.listed;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    fs::path run_in = root;
    if (c.linked) {
        run_in = scratch / "game";
        fs::create_directory(run_in);
        fs::create_symlink(root / lower, run_in / "level1.pln");
    }
    // Upper case as DOS wrote it, where the level's folder holds it too.
    write_file(run_in / (c.linked ? "tiles.pln" : "TILES.PLN"), tile_source);

    const run_result r = run_tool(tilepatch, run_in);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> expected = c.beside;
    // A generic build reads no listing: the rename goes onto the name as
    // given, and the folder then lists that.
    expected.push_back(generic_posix_build ? lower : c.listed);
    if (!c.linked)
        expected.push_back("TILES.PLN");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(root), expected);
    EXPECT_SAME_BYTES(read_file(root / (generic_posix_build ? lower : c.listed)),
                      patched(old_level, tile_source));
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ExfatFolders,
    testing::Values(exfat_case{"upper_case", "LEVEL1.PLN", {}},
                    // A name that only starts as the level's does is another file.
                    exfat_case{"beside_a_longer_name", "LEVEL1.PLN", {"LEVEL1.PLN.BAK"}},
                    // Listed after more than one read of the folder holds.
                    exfat_case{"after_1200_files", "LEVEL1.PLN", many_files(1200), false, 1200},
                    // Every letter folds, Z too.
                    exfat_case{"linked_as_levelz", "LEVELZ.PLN", {}, true}),
    row_name());

// NTFS through ntfs-3g, as a dual-boot disk holds the game: a rewrite keeps
// the DOS attributes that Windows shows (hidden, system, archive), which
// ntfs-3g shows only as system.ntfs_attrib_be and lists nowhere; a file
// whose DOS read-only attribute is set is refused, as Windows refuses it;
// and lowntfs-3g, which ignoring case lists every name in lower case, keeps
// the case the disk holds, which only a rewrite in place can (a rename
// stores the case of the name given): NTFS keeps a file's number across
// mounts, so the route shows. Each is checked on the image after
// unmounting, through a plain ntfs-3g mount, which shows the stored case.
struct ntfs_case {
    const char* name;
    std::vector<std::string> mount_with; // the command, then device and point
    const char* scenario;
    const char* stored;       // the target's name on the disk
    std::uint32_t attributes; // its DOS attributes before
    bool in_place;            // else renamed over: a new file
    bool refused = false;     // "Unable to open", nothing changed
};

constexpr const char* dos_attributes = "system.ntfs_attrib_be";

std::uint32_t dos_attributes_of(const fs::path& file)
{
    unsigned char value[4] = {};
    if (getxattr(file.c_str(), dos_attributes, value, sizeof value) != sizeof value)
        fail_with_errno("getxattr " + file.string());
    return std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16
        | std::uint32_t{value[2]} << 8 | value[3];
}

void set_dos_attributes(const fs::path& file, std::uint32_t attributes)
{
    const unsigned char value[4] = {
        static_cast<unsigned char>(attributes >> 24), static_cast<unsigned char>(attributes >> 16),
        static_cast<unsigned char>(attributes >> 8), static_cast<unsigned char>(attributes)};
    if (setxattr(file.c_str(), dos_attributes, value, sizeof value, 0) != 0)
        fail_with_errno("setxattr " + file.string());
}

// FILE_ATTRIBUTE_READONLY, _HIDDEN, _SYSTEM and _ARCHIVE.
constexpr std::uint32_t read_only = 0x01, hidden = 0x02, system_file = 0x04, archive = 0x20;

class NtfsDisks : public testing::TestWithParam<ntfs_case> {};

TEST_P(NtfsDisks, KeepWhatWindowsSeesOfTheFile)
{
    SKIP_WITHOUT_MOUNTS();
    const ntfs_case& c = GetParam();
    SKIP_UNLESS_MET(unless_installed(
        needs_of(disk_format_named("ntfs"), {{"ntfs-3g", "ntfs-3g"}, {"lowntfs-3g", "ntfs-3g"}})));
    const standard_scenario& s = standard(c.scenario);
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path image = scratch / "image";
    make_disk_image(disk_format_named("ntfs"), image);
    const std::string device = mounts.attach_loop(image);
    const fs::path point = scratch / "mnt";
    fs::create_directory(point);
    // Laid out as Windows wrote it, in the stored case.
    mounts.mount({"ntfs-3g", device, point.string()}, point);
    lay_out(s, point);
    fs::rename(point / s.target, point / c.stored);
    set_dos_attributes(point / c.stored, c.attributes);
    const ino_t before = stat_of(point / c.stored).st_ino;
    mounts.unmount(point);

    std::vector<std::string> command = c.mount_with;
    command.insert(command.end(), {device, point.string()});
    mounts.mount(command, point);
    const run_result r = run_tool(built(s.tool), point);
    mounts.unmount(point);

    mounts.mount({"ntfs-3g", device, point.string()}, point);
    const bytes& said = said_by(s.tool, r);
    if (generic_posix_build) {
        // A generic build knows no DOS attributes: the rename gives the new
        // file what NTFS gives any new file (archive), a read-only file is
        // rewritten as any other, and the name is stored as given.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(names_in(point), s.names);
        EXPECT_EQ(dos_attributes_of(point / s.target), archive);
        EXPECT_SAME_BYTES(read_file(point / s.target), s.new_content);
        return;
    }
    std::vector<std::string> names = s.names;
    std::replace(names.begin(), names.end(), std::string(s.target), std::string(c.stored));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(point), names);
    EXPECT_EQ(dos_attributes_of(point / c.stored), c.attributes);
    if (c.refused) {
        EXPECT_EQ(r.status, s.tool.failure_status);
        EXPECT_EQ(said, "Unable to open " + std::string(s.target) + "\n");
        EXPECT_SAME_BYTES(read_file(point / c.stored), *s.old_content);
    } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(said, s.tool.report);
        EXPECT_SAME_BYTES(read_file(point / c.stored), s.new_content);
        EXPECT_EQ(stat_of(point / c.stored).st_ino == before, c.in_place)
            << (c.in_place ? "renamed over" : "rewritten in place");
    }
}

const std::vector<std::string> ntfs_3g = {"ntfs-3g"};
const std::vector<std::string> lowntfs_3g = {"lowntfs-3g"};
const std::vector<std::string> lowntfs_3g_ignoring_case = {"lowntfs-3g", "-o", "ignore_case"};

INSTANTIATE_TEST_SUITE_P(
    Attributes, NtfsDisks,
    testing::Values(ntfs_case{"hidden_system_level", ntfs_3g, "tilepatch", "level1.pln",
                              hidden | system_file | archive, false},
                    ntfs_case{"hidden_empty_til", ntfs_3g, "zerofill_replacing", "empty.til",
                              hidden | archive, false},
                    ntfs_case{"read_only_level", ntfs_3g, "tilepatch", "level1.pln",
                              read_only | archive, false, true},
                    ntfs_case{"read_only_empty_til", ntfs_3g, "zerofill_replacing", "empty.til",
                              read_only | archive, false, true},
                    ntfs_case{"upper_case_level_through_lowntfs_3g", lowntfs_3g_ignoring_case,
                              "tilepatch", "LEVEL1.PLN", hidden | archive, true},
                    ntfs_case{"upper_case_empty_til_through_lowntfs_3g", lowntfs_3g_ignoring_case,
                              "zerofill_replacing", "EMPTY.TIL", archive, true},
                    ntfs_case{"hidden_level_through_lowntfs_3g", lowntfs_3g, "tilepatch",
                              "level1.pln", hidden | archive, false}),
    row_name());

// An fscrypt folder whose key is not loaded (the user has not logged in,
// or locked it again) lists its names encrypted and takes no new file
// (ENOKEY): a missing empty.til there cannot be opened, and nothing is made.
// The folder gets a policy with a key that is then removed again.
void lock_encrypted_folder(const fs::path& root, const fs::path& folder)
{
    const int mount_root = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount_root < 0)
        fail_with_errno("open " + root.string());
    // The argument ends in the raw key itself.
    alignas(fscrypt_add_key_arg) unsigned char
        key[sizeof(fscrypt_add_key_arg) + FSCRYPT_MAX_KEY_SIZE] = {};
    auto* added = reinterpret_cast<fscrypt_add_key_arg*>(key);
    added->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    added->raw_size = FSCRYPT_MAX_KEY_SIZE;
    for (std::size_t i = 0; i < FSCRYPT_MAX_KEY_SIZE; ++i)
        key[sizeof(fscrypt_add_key_arg) + i] = static_cast<unsigned char>(i * 7 + 1);
    if (ioctl(mount_root, FS_IOC_ADD_ENCRYPTION_KEY, added) != 0)
        fail_with_errno("FS_IOC_ADD_ENCRYPTION_KEY");
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    std::memcpy(policy.master_key_identifier, added->key_spec.u.identifier,
                sizeof policy.master_key_identifier);
    fs::create_directory(folder);
    const int encrypted = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool set =
        encrypted >= 0 && ioctl(encrypted, FS_IOC_SET_ENCRYPTION_POLICY, &policy) == 0;
    const int cause = errno;
    if (encrypted >= 0)
        close(encrypted);
    fscrypt_remove_key_arg removal{};
    removal.key_spec = added->key_spec;
    const bool removed = ioctl(mount_root, FS_IOC_REMOVE_ENCRYPTION_KEY, &removal) == 0;
    close(mount_root);
    errno = cause;
    if (!set)
        fail_with_errno("FS_IOC_SET_ENCRYPTION_POLICY");
    if (!removed || removal.removal_status_flags != 0)
        throw std::runtime_error("the folder's key could not be removed whole");
}

TEST(EncryptedFolders, WithoutTheirKeyTakeNoNewFile)
{
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed(needs_of(disk_format_named("ext4_encrypt"))));
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path root = on_loop("ext4_encrypt")(scratch.path(), mounts);
    const fs::path folder = root / "locked";
    lock_encrypted_folder(root, folder);

    const run_result r = run_tool(built(zerofill_facts), folder);

    EXPECT_EQ(r.status, zerofill_facts.failure_status);
    EXPECT_EQ(said_by(zerofill_facts, r), "Unable to open empty.til\n");
    EXPECT_EQ(said_elsewhere(zerofill_facts, r), "");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

} // namespace

// An overlay, as Docker's and podman's layers are, whose lower layer holds
// the level (or empty.til) under a second hard link too: the file is copied
// up to the upper layer, with a new inode number, when it is first opened
// for writing. That copy is the file read and found, and is rewritten; a
// run that fails before it writes (no tiles.pln) copies nothing up.
TEST(Overlays, TakeTheCopiedUpFileForTheOneFound)
{
    SKIP_WITHOUT_MOUNTS();
    for (const auto& [scenario, tiles_missing] :
         {std::pair{"tilepatch", false}, {"tilepatch", true}, {"zerofill_replacing", false}}) {
        const standard_scenario& s = standard(scenario);
        SCOPED_TRACE(std::string(scenario) + (tiles_missing ? ", tiles missing" : ""));
        scratch_folder scratch;
        mount_stack mounts;
        const fs::path lower = scratch / "lower";
        const fs::path upper = scratch / "upper";
        const fs::path work = scratch / "work";
        const fs::path merged = scratch / "merged";
        for (const fs::path& folder : {lower, upper, work, merged})
            fs::create_directory(folder);
        lay_out(s, lower);
        fs::create_hard_link(lower / s.target, lower / "copy.pln");
        if (tiles_missing)
            fs::remove(lower / "tiles.pln");
        mounts.mount({"mount", "-t", "overlay", "-o",
                      "lowerdir=" + lower.string() + ",upperdir=" + upper.string()
                          + ",workdir=" + work.string(),
                      "tiletools-test", merged.string()},
                     merged);

        const run_result r = run_tool(built(s.tool), merged);

        if (generic_posix_build && !s.tool.speaks_on_stdout) {
            // A generic build cannot tell a copy-up from a file swapped in
            // between zerofill's look and its open.
            EXPECT_EQ(said_by(s.tool, r), "Unable to open empty.til\n");
        } else if (tiles_missing) {
            EXPECT_EQ(r.status, s.tool.failure_status);
            EXPECT_EQ(said_by(s.tool, r), "Unable to open tiles.pln\n");
            EXPECT_EQ(names_in(upper), std::vector<std::string>{}) << "a file was copied up";
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(said_by(s.tool, r), s.tool.report);
            EXPECT_SAME_BYTES(read_file(merged / s.target), s.new_content);
        }
        EXPECT_SAME_BYTES(read_file(merged / "copy.pln"), *s.old_content);
        EXPECT_SAME_BYTES(read_file(lower / s.target), *s.old_content);
    }
}

// The regular files below `folder` named `name`.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& name)
{
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() == name)
            found.push_back(entry.path());
    return found;
}

// Remote folders that fetch or lock a file only when it is opened for
// writing: rclone fetches it into its cache, davfs2 locks it on the server
// (and uploads the new level some seconds after the run). A run that fails
// before it writes (no tiles.pln) has opened the level only for reading,
// and leaves no such trace; a plain run's write open does.
struct remote_case {
    const char* name;
    std::vector<program_in_package> (*needs)();
    // Lays `s` out in the remote (without tiles.pln where `tiles_missing`),
    // mounts it with `mounts` and returns the folder; sets `touched` to a
    // look at whether the level was fetched or locked, which keeps alive
    // whatever serves the remote.
    fs::path (*mount)(const fs::path& scratch, const standard_scenario& s, bool tiles_missing,
                      mount_stack& mounts, std::function<bool()>& touched);
};

fs::path mount_rclone_remote(const fs::path& scratch, const standard_scenario& s,
                             bool tiles_missing, mount_stack& mounts,
                             std::function<bool()>& touched)
{
    // Laid out in the remote itself, so that the cache starts empty.
    fs::create_directory(scratch / "remote");
    lay_out(s, scratch / "remote");
    if (tiles_missing)
        fs::remove(scratch / "remote" / "tiles.pln");
    touched = [cache = scratch / "cache"] { return !files_named(cache, "level1.pln").empty(); };
    return mount_rclone(scratch, mounts);
}

fs::path mount_webdav_remote(const fs::path& scratch, const standard_scenario& s,
                             bool tiles_missing, mount_stack& mounts,
                             std::function<bool()>& touched)
{
    const auto server = std::make_shared<webdav_server>(scratch);
    lay_out(s, server->files());
    if (tiles_missing)
        fs::remove(server->files() / "tiles.pln");
    server->hand_over();
    touched = [server] {
        const std::vector<std::string> requests = server->requests();
        return std::find(requests.begin(), requests.end(), "LOCK /level1.pln") != requests.end();
    };
    return mount_davfs(scratch, *server, mounts);
}

class RemoteMounts : public testing::TestWithParam<remote_case> {};

TEST_P(RemoteMounts, TouchNothingForARunThatFailsBeforeItWrites)
{
    const remote_case& c = GetParam();
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed(c.needs()));
    const standard_scenario& s = standard("tilepatch");
    for (const bool tiles_missing : {false, true}) {
        SCOPED_TRACE(tiles_missing ? "tiles missing" : "plain run");
        scratch_folder scratch;
        // Made before the mounts, so that what serves the remote outlives them.
        std::function<bool()> touched;
        mount_stack mounts;
        const fs::path folder = c.mount(scratch.path(), s, tiles_missing, mounts, touched);

        const run_result r = run_tool(built(s.tool), folder);

        EXPECT_EQ(said_by(s.tool, r),
                  tiles_missing ? "Unable to open tiles.pln\n" : s.tool.report);
        // The trace is seen where it is made: a plain run's write open.
        EXPECT_EQ(touched(), !tiles_missing);
    }
}

INSTANTIATE_TEST_SUITE_P(Remotes, RemoteMounts,
                         testing::Values(remote_case{"rclone_fetches_into_its_cache", rclone_needs,
                                                     mount_rclone_remote},
                                         remote_case{"davfs2_locks_on_the_server", webdav_needs,
                                                     mount_webdav_remote}),
                         row_name());
