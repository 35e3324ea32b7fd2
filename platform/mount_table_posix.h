#pragma once

// What a line of Linux's /proc/self/mountinfo says of a mount.

// Whether the mountinfo line `line` (without its line end) is that of a
// mount of the device `major`:`minor` whose type keeps FAT's short 8.3
// names (vfat, msdos, fusefat). The device is the line's third field,
// matched whole: 8:1 is not 8:17 or 18:1.
bool is_fat_mount_of(const char* line, unsigned major, unsigned minor);
