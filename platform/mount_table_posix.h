#pragma once

// What Linux says of the type of a mount, as /proc/self/mountinfo and
// statmount() write it ("vfat", "fuse.rclone"): the kinds of mount whose
// files the replace treats apart.

enum class mount_kind {
    // Any other mount, or a line of another device.
    other,
    // vfat, msdos or fusefat: directory entries hold a short 8.3 name beside
    // the long one, and a rename makes a new one
    // (CaseBlindFolders.AFatFileKeepsItsShortName).
    fat,
    // archivemount: a rename reports success, but the archive keeps the old
    // content under the name, or the new file under its temporary name
    // (Mounted/Archives).
    archive,
    // rclone: every listing of extended attributes fails with EIO, though
    // the files hold none and read and write well
    // (Mounted/FileSystems.BothToolsWorkOrSayWhy/rclone_local_remote).
    rclone,
    // A FUSE mount that names no subtype ("fuse", "fuseblk"), as ntfs-3g
    // and lowntfs-3g mount: its files may have NTFS's DOS attributes
    // (Attributes/NtfsDisks).
    unnamed_fuse,
};

// The kind of a mount of type `type`, as mountinfo writes it.
mount_kind kind_of_type(const char* type);

// What the mountinfo line `line` (without its line end) says of the mount
// of the device `major`:`minor`. The device is the line's third field,
// matched whole: 8:1 is not 8:17 or 18:1.
mount_kind kind_of_mount(const char* line, unsigned major, unsigned minor);
