#include "mounts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

// The checks run in order and the first unmet need is the one told, so a user who is not root
// hears of that before a missing device or program.
std::string why_mounts_are_unavailable()
{
    const std::string not_root = unless_root("mounting file systems");
    if (!not_root.empty())
        return not_root;
    if (access("/dev/loop-control", F_OK) != 0)
        return "needs /dev/loop-control (a machine with loop devices)";
    if (access("/dev/fuse", F_OK) != 0)
        return "needs /dev/fuse (a machine with FUSE)";
    return unless_installed({{"losetup", "util-linux"}, {"mount", "mount"}});
}

const disk_format& disk_format_named(const std::string& name)
{
    // 4 KiB blocks for ext4, as on a disk: mkfs picks 1 KiB for so small an
    // image, and ext4 keeps a file's extended attributes within one block.
    // Each size is about the smallest that its mkfs accepts, or plainly
    // enough.
    static const disk_format formats[] = {
        {"ext4", 16 << 20, {"mkfs.ext4", "-q", "-F", "-b", "4096"}, {{"mkfs.ext4", "e2fsprogs"}}},
        {"ext4_encrypt",
         16 << 20,
         {"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "encrypt"},
         {{"mkfs.ext4", "e2fsprogs"}}},
        {"xfs", 300 << 20, {"mkfs.xfs", "-q", "-f"}, {{"mkfs.xfs", "xfsprogs"}}},
        {"btrfs", 128 << 20, {"mkfs.btrfs", "-q", "-f"}, {{"mkfs.btrfs", "btrfs-progs"}}},
        {"fat", 8 << 20, {"mkfs.fat"}, {{"mkfs.fat", "dosfstools"}}},
        {"exfat", 8 << 20, {"mkfs.exfat"}, {{"mkfs.exfat", "exfatprogs"}}},
        {"ntfs", 16 << 20, {"mkntfs", "-q", "-F", "-f"}, {{"mkntfs", "ntfs-3g"}}},
    };
    // The table is static, so the reference returned stays valid after the call. The whole name
    // must match: "ext4" does not find "ext4_encrypt".
    for (const disk_format& f : formats)
        if (name == f.name)
            return f;
    throw std::invalid_argument("no disk format " + name);
}

std::vector<program_in_package> needs_of(const disk_format& f,
                                         std::vector<program_in_package> more)
{
    // A copy, so that the format's own list stays as it is for the next caller.
    std::vector<program_in_package> all = f.needs;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

void make_disk_image(const disk_format& f, const fs::path& image)
{
    // The file must exist before resize_file can grow it. Growing writes no data, so an xfs image
    // of 300 << 20 bytes (300 MiB) starts out as a hole.
    write_file(image, "");
    fs::resize_file(image, f.size);
    std::vector<std::string> command = f.make;
    command.push_back(image.string());
    run_or_throw(command);
}

fs::path mount_on_loop(const std::string& format, const std::vector<std::string>& mount_with,
                       const fs::path& scratch, mount_stack& mounts)
{
    const fs::path image = scratch / "image";
    make_disk_image(disk_format_named(format), image);
    // Attached, and so recorded, before the mount: if the mount command throws, the device is
    // still on the stack and gets detached.
    const std::string device = mounts.attach_loop(image);
    const fs::path point = scratch / "mnt";
    fs::create_directory(point);
    // With {"mount", "-o", "noatime"} and /dev/loop3 this becomes: mount -o noatime /dev/loop3
    // `scratch`/mnt.
    std::vector<std::string> command = mount_with;
    command.push_back(device);
    command.push_back(point.string());
    mounts.mount(command, point);
    // Made after the mount, so that the folder lies in the new file system; made earlier, it would
    // be hidden beneath it.
    fs::create_directory(point / "data");
    return point / "data";
}

namespace {

// Makes `scratch`/`name`, and returns it.
fs::path made_folder(const fs::path& scratch, const char* name)
{
    fs::create_directory(scratch / name);
    return scratch / name;
}

} // namespace

std::vector<program_in_package> rclone_needs()
{
    return {{"rclone", "rclone"}, {"fusermount3", "fuse3"}};
}

fs::path mount_rclone(const fs::path& scratch, mount_stack& mounts)
{
    const fs::path remote = made_folder(scratch, "remote");
    const fs::path point = made_folder(scratch, "mnt");
    // --daemon returns once the mount is ready; "writes" is the least cache
    // that lets a file be opened for writing without truncating it.
    mounts.mount({"rclone", "mount", "--config", "/dev/null", ":local:" + remote.string(),
                  point.string(), "--daemon", "--vfs-cache-mode", "writes", "--vfs-write-back",
                  "0s", "--cache-dir", made_folder(scratch, "cache").string()},
                 point);
    return point;
}

fs::path mount_mergerfs_pool(const fs::path& scratch, mount_stack& mounts)
{
    const fs::path first = made_folder(scratch, "branch-1");
    const fs::path second = made_folder(scratch, "branch-2");
    const fs::path point = made_folder(scratch, "mnt");
    mounts.mount({"mergerfs", "-o", "use_ino,inodecalc=path-hash",
                  first.string() + ":" + second.string(), point.string()},
                 point);
    return point;
}

namespace {

// Mounts `scratch`/mnt over the folder `scratch`/`below`, both made here, by
// `command` with the two folders' names put for "{below}" and "{point}".
fs::path mount_over(const fs::path& scratch, mount_stack& mounts, const char* below,
                    std::vector<std::string> command)
{
    const fs::path under = made_folder(scratch, below);
    const fs::path point = made_folder(scratch, "mnt");
    // Replaces the first occurrence of each field in a word, which may have other text around it.
    // A word without a field, such as an option, passes unchanged.
    for (std::string& word : command) {
        for (const auto& [field, value] :
             {std::pair<std::string, std::string>{"{below}", under}, {"{point}", point}})
            if (const auto at = word.find(field); at != std::string::npos)
                word.replace(at, field.size(), value);
    }
    mounts.mount(command, point);
    return point;
}

} // namespace

fs::path mount_bindfs(const fs::path& scratch, mount_stack& mounts)
{
    return mount_over(scratch, mounts, "below", {"bindfs", "{below}", "{point}"});
}

fs::path mount_unionfs(const fs::path& scratch, mount_stack& mounts)
{
    const fs::path lower = made_folder(scratch, "lower");
    // With /tmp/t as `scratch`, the branch list becomes /tmp/t/upper=RW:/tmp/t/lower=RO. The lower
    // folder is written in here because mount_over fills in just the two names.
    return mount_over(scratch, mounts, "upper",
                      {"unionfs", "-o", "cow", "{below}=RW:" + lower.string() + "=RO", "{point}"});
}

fs::path mount_encfs(const fs::path& scratch, mount_stack& mounts)
{
    return mount_over(scratch, mounts, "raw",
                      {"encfs", "--standard", "--extpass=echo tiletools", "{below}", "{point}"});
}

fs::path mount_cryfs(const fs::path& scratch, mount_stack& mounts)
{
    // The shell is needed for the pipe that feeds the password to cryfs. sh -c hands the words
    // after the script to it as $0 and $1, here the two folders, and the quotes keep a path with
    // spaces in one piece.
    return mount_over(scratch, mounts, "raw",
                      {"sh", "-c",
                       "echo tiletools | CRYFS_FRONTEND=noninteractive CRYFS_NO_UPDATE_CHECK=1 "
                       "cryfs \"$0\" \"$1\" >/dev/null",
                       "{below}", "{point}"});
}

fs::path mount_securefs(const fs::path& scratch, mount_stack& mounts)
{
    // The folder is made encrypted first, by its own command.
    return mount_over(scratch, mounts, "raw",
                      {"sh", "-c",
                       "securefs create --pass tiletools \"$0\" >/dev/null && "
                       "securefs mount --background --pass tiletools \"$0\" \"$1\" >/dev/null",
                       "{below}", "{point}"});
}

namespace {

// A FUSE daemon lets go of its device a moment after the unmount, a busy
// device or mount can be retried, and a loop device that another test took
// first is looked for again.
template <typename Step> bool with_retries(Step step)
{
    // The first ten waits are 20 ms and the rest 100 ms: a step that never succeeds waits 10 * 20
    // + 40 * 100 = 4200 ms, besides the time of its own runs.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (step())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt < 10 ? 1 : 5)));
    }
    return false;
}

} // namespace

mount_stack::~mount_stack() { undo_all(); }

std::string mount_stack::attach_loop(const fs::path& image)
{
    // Two tests that look for a free device at once can be given the same
    // one: the one that loses is told the device is busy.
    run_result r;
    with_retries([&] {
        r = run_tool({"losetup", "--find", "--show", image.string()}, fs::current_path());
        return r.status == 0 || r.err.find("Device or resource busy") == std::string::npos;
    });
    std::string device = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0 || device.empty())
        throw std::runtime_error("losetup " + image.string() + ": " + r.err);
    made_.push_back({false, device});
    return device;
}

void mount_stack::mount(const std::vector<std::string>& command, const fs::path& point)
{
    // A command that throws adds no entry, so undo_all does not try to unmount that point.
    run_or_throw(command);
    made_.push_back({true, point.string()});
}

namespace {

bool undo(const std::string& name, bool is_mount)
{
    if (is_mount) {
        // EINVAL here means that `name` is not a mount point, which is as good as unmounted.
        // Another error, such as EBUSY, is tried again.
        if (with_retries([&] { return umount2(name.c_str(), 0) == 0 || errno == EINVAL; }))
            return true;
        // Still busy (a FUSE daemon that does not answer, a process still
        // in it): detached from the tree now, and gone once it is let go,
        // so that no mount outlives the test that made it.
        std::fprintf(stderr, "%s stayed busy: detached lazily\n", name.c_str());
        return umount2(name.c_str(), MNT_DETACH) == 0 || errno == EINVAL;
    }
    // A device has no lazy fallback here: after the last try the answer is false.
    return with_retries([&] {
        return run_tool({"losetup", "-d", name}, fs::current_path()).status == 0;
    });
}

} // namespace

void mount_stack::unmount(const fs::path& point)
{
    // Just the newest entry may go, since a later mount may lie on this one. A loop device
    // attached later also stands in the way until detach_loop removes it.
    if (made_.empty() || !made_.back().is_mount || made_.back().name != point.string())
        throw std::logic_error("unmount out of order: " + point.string());
    // The entry is popped after success alone, so if this throws, undo_all will try it again.
    if (!undo(point.string(), true))
        throw std::runtime_error("cannot unmount " + point.string());
    made_.pop_back();
}

void mount_stack::detach_loop(const std::string& device)
{
    // Searches the whole record, as the device may lie below later entries.
    const auto found = std::find_if(made_.begin(), made_.end(), [&](const made& m) {
        return !m.is_mount && m.name == device;
    });
    if (found == made_.end())
        throw std::logic_error("not attached here: " + device);
    if (!undo(device, false))
        throw std::runtime_error("cannot detach " + device);
    made_.erase(found);
}

void mount_stack::undo_all()
{
    while (!made_.empty()) {
        // Copied and popped before the undo, so that the loop ends even if an entry cannot be
        // undone. The result is ignored, because the older entries still need their turn.
        const made last = made_.back();
        made_.pop_back();
        undo(last.name, last.is_mount);
    }
}
