#include "file_probes_posix.h"
#include "file_io_posix.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#ifdef TILETOOLS_HAVE_GETENTROPY
#include <sys/random.h>
#endif

// The probes of a POSIX system that is not Linux: each answers "cannot
// tell" (see file_probes_posix.h for what the route then does), but for the
// directory's own status, which POSIX gives.

file_system_facts probe_file_system(int, const char*)
{
    // Whether inode numbers tell a file across a rename cannot be told: the
    // check after a rename reads the content back.
    file_system_facts facts;
    facts.numbers_files = false;
    return facts;
}

bool probe_directory(int at, bool, const file_system_facts&, directory_facts& directory)
{
    struct stat status {};
    if (!status_at(at, ".", status, 0))
        return false;
    directory.mode = status.st_mode;
    directory.owner = status.st_uid;
#if defined(UF_APPEND) && defined(SF_APPEND)
    // The BSDs and macOS keep the append-only flags in st_flags.
    directory.allows_removal = (status.st_flags & (UF_APPEND | SF_APPEND)) == 0;
#endif
    return true;
}

bool owner_unknown_here(const struct stat&) { return false; }

bool may_remove_others_files()
{
    // Which privileges the process holds cannot be told here (root may lack
    // the right): another user's file in a sticky directory is rewritten in
    // place.
    return false;
}

void use_name_as_listed(int, char*, std::size_t, const struct stat&) {}

bool hard_links_protected() { return false; }

bool can_flush_file_system() { return false; }

bool flush_file_system(int)
{
    sync();
    return true;
}

bool read_dos_attributes(int, std::uint32_t&) { return false; }

bool set_dos_attributes(int, std::uint32_t) { return false; }

bool status_by_older_call(int, const char*, struct stat&, int) { return false; }

bool read_acl_grants(int, acl_grants& grants)
{
    // The mode alone tells, as it does where no ACL is set.
    grants = {};
    return true;
}

bool has_file_capability(int) { return false; }

int reopen_held(int, int)
{
    errno = ENOSYS;
    return -1;
}

int path_only_hold(int) { return -1; }

bool rename_without_replacing(int, const char*, const char*)
{
    errno = ENOSYS;
    return false;
}

bool random_bytes(unsigned char* bytes, std::size_t count)
{
#ifdef TILETOOLS_HAVE_GETENTROPY
    // getentropy gives at most 256 bytes a call; a name takes six.
    return count <= 256 && getentropy(bytes, count) == 0;
#else
    (void)bytes;
    (void)count;
    return false;
#endif
}
