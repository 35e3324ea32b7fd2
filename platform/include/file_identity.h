#pragma once

// Which file a call found under a name, so that a later call can insist on
// the very same one: its device (on Windows, its volume) and its number
// there (the inode; on Windows, the file index).
struct file_identity {
    unsigned long long device = 0;
    unsigned long long number = 0;
    bool known = false;
};

// Whether `a` and `b` are known and the same file.
inline bool same_identity(const file_identity& a, const file_identity& b)
{
    return a.known && b.known && a.device == b.device && a.number == b.number;
}
