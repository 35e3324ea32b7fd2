#pragma once

// Real mounts for tests: file systems on loop devices, tmpfs, FUSE and bind
// mounts, each undone exactly, by mount point and device name, when the
// object that made it goes, also when a test fails.

#include <cstdint>
#include <string>
#include <vector>

#include "requirements.h"
#include "tool_runner.h"

// Why this machine cannot mount file systems for a test (not root, no loop
// or FUSE device), or empty when it can.
std::string why_mounts_are_unavailable();

// Skips the test, saying why, where mounts are unavailable (or fails it
// where every test must run).
#define SKIP_WITHOUT_MOUNTS() SKIP_UNLESS_MET(why_mounts_are_unavailable())

// The file systems that the suites make on an image file, each written once:
// the file-system matrix mounts them on a loop device, the power-cut suite
// over its block recorder.
struct disk_format {
    const char* name;
    std::uintmax_t size;                   // of the image, which is sparse
    std::vector<std::string> make;         // the command; the image follows
    std::vector<program_in_package> needs; // what making one needs
};

// "ext4", "ext4_encrypt" (with fscrypt), "xfs", "btrfs", "fat", "exfat" or
// "ntfs".
const disk_format& disk_format_named(const std::string& name);
// `needs` and then `more`, for a row that needs more than the format does.
std::vector<program_in_package> needs_of(const disk_format& f,
                                         std::vector<program_in_package> more = {});
// Makes `image` a sparse file of the format's size, with the file system on it.
void make_disk_image(const disk_format& f, const fs::path& image);

class mount_stack;

// A FUSE mount of a folder made beside it in `scratch` (or already there):
// an rclone mount of a local remote (rclone's own cache, its uploads at
// once), a mergerfs pool of two branches that numbers files by a 64-bit
// hash of their paths, or a bindfs passthrough. Each returns the mount
// point.
fs::path mount_rclone(const fs::path& scratch, mount_stack& mounts);
// What mount_rclone needs: rclone, which mounts through fusermount3 even as
// root (without it, the mount is never ready).
std::vector<program_in_package> rclone_needs();
fs::path mount_mergerfs_pool(const fs::path& scratch, mount_stack& mounts);
fs::path mount_bindfs(const fs::path& scratch, mount_stack& mounts);
// A unionfs-fuse union that copies a file up on its first write, and the
// encrypted folders of encfs, cryfs and securefs (each with a made-up
// password), each over folders made in `scratch`.
fs::path mount_unionfs(const fs::path& scratch, mount_stack& mounts);
fs::path mount_encfs(const fs::path& scratch, mount_stack& mounts);
fs::path mount_cryfs(const fs::path& scratch, mount_stack& mounts);
fs::path mount_securefs(const fs::path& scratch, mount_stack& mounts);

// Makes a disk image of `format` in `scratch`, attaches it to a loop device,
// mounts it on `scratch`/mnt with `mount_with` (its command, then device and
// point) and returns a folder made there, so that lost+found stays out of
// sight.
fs::path mount_on_loop(const std::string& format, const std::vector<std::string>& mount_with,
                       const fs::path& scratch, mount_stack& mounts);

class mount_stack {
public:
    mount_stack() = default;
    ~mount_stack();
    mount_stack(const mount_stack&) = delete;
    mount_stack& operator=(const mount_stack&) = delete;

    // Attaches `image` to a free loop device and returns the device's name.
    std::string attach_loop(const fs::path& image);
    // Runs `command`, which mounts something on `point`, and records it.
    void mount(const std::vector<std::string>& command, const fs::path& point);
    // Unmounts the last mount made, which must be `point`.
    void unmount(const fs::path& point);
    // Detaches the loop device `device`, which this object attached.
    void detach_loop(const std::string& device);
    // Undoes everything still in place, newest first.
    void undo_all();

private:
    struct made {
        bool is_mount;
        std::string name; // mount point or loop device
    };
    std::vector<made> made_;
};
