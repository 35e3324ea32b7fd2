#pragma once

// What a line of Linux's /proc/self/mountinfo says of a mount.

// The kinds of mount whose files the replace does not rename over.
enum class mount_kind {
    // Any other mount, or a line of another device.
    other,
    // vfat, msdos or fusefat: folder entries carry a short 8.3 name beside
    // the long one, and a rename makes a new one.
    fat,
    // archivemount: a rename reports success, but the archive keeps the old
    // content under the name, or the new file under its temporary name.
    archive,
};

// What the mountinfo line `line` (without its line end) says of the mount
// of the device `major`:`minor`. The device is the line's third field,
// matched whole: 8:1 is not 8:17 or 18:1.
mount_kind kind_of_mount(const char* line, unsigned major, unsigned minor);
