// Preloaded into a tool (LD_PRELOAD), it plays file systems that behave
// oddly. Its rename() misbehaves as TILETOOLS_RENAME says, as some file
// systems' renames do (and so do its renameat() and renameat2()):
//  - "drops_the_old_once": the first rename onto an existing name removes
//    that name, then fails with EBUSY, as smbnetfs's does while the file
//    is open; later renames work.
//  - "drops_the_old_always": every rename fails so, whether a name is there
//    to remove or not.
//  - "reports_without_renaming": every rename reports success and changes
//    nothing, as archivemount's keeps the old content.
//  - "drops_the_old_reporting_success_once": the first rename onto an
//    existing name removes that name and reports success without renaming;
//    later renames work.
//  - "drops_the_old_reporting_success_always": every rename removes its
//    target and reports success without renaming.
// Anything else, or nothing, leaves rename() as it is. With
// TILETOOLS_ATTRIBUTES=not_supported, flistxattr() answers ENOTSUP, as a
// network share's client without extended attributes does.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int dropped = 0;

bool mode_is(const char* wanted, const char* setting = "TILETOOLS_RENAME")
{
    const char* mode = std::getenv(setting);
    return mode != nullptr && std::strcmp(mode, wanted) == 0;
}

} // namespace

namespace {

// The rename of `from` in `from_at` over `to` in `to_at`, as the mode says.
int odd_rename(int from_at, const char* from, int to_at, const char* to, unsigned flags = 0)
{
    struct stat existing {};
    const bool over_a_name = fstatat(to_at, to, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    const bool drop = mode_is("drops_the_old_always")
        || (over_a_name && mode_is("drops_the_old_once") && dropped++ == 0);
    if (drop) {
        unlinkat(to_at, to, 0);
        errno = EBUSY;
        return -1;
    }
    const bool drop_reporting_success = mode_is("drops_the_old_reporting_success_always")
        || (over_a_name && mode_is("drops_the_old_reporting_success_once") && dropped++ == 0);
    if (drop_reporting_success)
        unlinkat(to_at, to, 0);
    if (drop_reporting_success || mode_is("reports_without_renaming"))
        return 0;
    return static_cast<int>(syscall(SYS_renameat2, from_at, from, to_at, to, flags));
}

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    return odd_rename(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int renameat(int from_at, const char* from, int to_at, const char* to)
{
    return odd_rename(from_at, from, to_at, to);
}

extern "C" int renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags)
{
    return odd_rename(from_at, from, to_at, to, flags);
}

extern "C" ssize_t flistxattr(int fd, char* list, std::size_t size)
{
    if (mode_is("not_supported", "TILETOOLS_ATTRIBUTES")) {
        errno = ENOTSUP;
        return -1;
    }
    return syscall(SYS_flistxattr, fd, list, size);
}
