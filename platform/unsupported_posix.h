#pragma once

#include <cerrno>

// The file system has no such operation (FAT has no Unix owner, mode or
// extended attributes; some FUSE and network file systems cannot flush a
// folder).
inline bool not_supported(int error)
{
    // ENOTSUP and EOPNOTSUPP are one value on Linux but not everywhere.
    return error == ENOSYS || error == EOPNOTSUPP
#if ENOTSUP != EOPNOTSUPP
        || error == ENOTSUP
#endif
        ;
}
