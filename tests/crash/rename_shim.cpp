// Preloaded into a tool by the odd-renames tests (LD_PRELOAD): its rename()
// misbehaves as TILETOOLS_RENAME says, as some file systems' renames do.
//  - "drops_the_old_once": the first rename onto an existing name removes
//    that name, then fails with EBUSY, as smbnetfs's does while the file
//    is open; later renames work.
//  - "drops_the_old_always": every rename fails so, whether a name is there
//    to remove or not.
//  - "reports_without_renaming": every rename reports success and changes
//    nothing, as archivemount's keeps the old content.
// Anything else, or nothing, leaves rename() as it is.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int dropped = 0;

bool mode_is(const char* wanted)
{
    const char* mode = std::getenv("TILETOOLS_RENAME");
    return mode != nullptr && std::strcmp(mode, wanted) == 0;
}

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    struct stat existing {};
    const bool over_a_name = lstat(to, &existing) == 0;
    const bool drop = mode_is("drops_the_old_always")
        || (over_a_name && mode_is("drops_the_old_once") && dropped++ == 0);
    if (drop) {
        unlink(to);
        errno = EBUSY;
        return -1;
    }
    if (mode_is("reports_without_renaming"))
        return 0;
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}
