#include "temporary_file_posix.h"
#include "file_io_posix.h"
#include "file_probes_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The one temporary file that exists, for the signal handlers, and whether
// it is there. Its directory, name and identity do not change while it is.
const temporary_file* live_file = nullptr;
volatile sig_atomic_t live = 0;

// Whether `now`, found under the temporary file's name, is the file created
// there: the same inode where inode numbers tell a file, else a regular file
// on its device.
bool is_created_file(const temporary_file& temporary, const struct stat& now)
{
    return temporary.numbered ? now.st_dev == temporary.device && now.st_ino == temporary.inode
                              : S_ISREG(now.st_mode) && now.st_dev == temporary.device;
}

// The longest name a directory entry may have.
#ifdef NAME_MAX
constexpr std::size_t name_capacity = NAME_MAX;
#else
constexpr std::size_t name_capacity = 255;
#endif

void set_state(temporary_file& temporary, temporary_state state)
{
    const bool exists = state == temporary_state::open || state == temporary_state::closed;
    if (exists && !live)
        live_file = &temporary;
    live = exists ? 1 : 0;
    temporary.state = state;
}

// How much of the name `base` fits in ".NAME.XXXXXX": all of it, or as much
// as leaves room for the dots and the X's, shortened where a UTF-8 character
// starts.
int kept_name_length(const char* base)
{
    constexpr std::size_t room = name_capacity - (sizeof "..XXXXXX" - 1);
    std::size_t length = std::strlen(base);
    if (length <= room)
        return static_cast<int>(length);
    length = room;
    while (length > 0 && (static_cast<unsigned char>(base[length]) & 0xC0) == 0x80)
        --length;
    return static_cast<int>(length);
}

// The signals that end the tool while it replaces a file: Ctrl-C, a
// terminal's hang-up, kill's default.
constexpr int ending_signals[] = {SIGINT, SIGHUP, SIGTERM};

// The ending signals as a set.
sigset_t ending_signal_set()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int s : ending_signals)
        sigaddset(&ending, s);
    return ending;
}

// The ending signals held back while it lives, so that a file that exists
// is always known to their handlers: one arriving between the file's create
// and the record of its state is taken after the record.
class ending_signals_held {
public:
    ending_signals_held()
    {
        const sigset_t ending = ending_signal_set();
        held_ = sigprocmask(SIG_BLOCK, &ending, &previous_) == 0;
    }
    ~ending_signals_held()
    {
        const int saved = errno;
        if (held_)
            sigprocmask(SIG_SETMASK, &previous_, nullptr);
        errno = saved;
    }
    ending_signals_held(const ending_signals_held&) = delete;
    ending_signals_held& operator=(const ending_signals_held&) = delete;

private:
    sigset_t previous_{};
    bool held_ = false;
};

// Fills the name's trailing X's with random letters and digits.
void fill_in_random_name(char* pattern)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (!random_bytes(random, sizeof random)) {
        // No kernel source to hand: the clock and the process stir a name
        // that O_EXCL makes safe anyway.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mixed = static_cast<unsigned long>(now.tv_nsec) * 2654435761u
            ^ static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(now.tv_sec);
        for (unsigned char& r : random) {
            r = static_cast<unsigned char>(mixed);
            mixed = mixed * 6364136223846793005u + 1442695040888963407u;
        }
    }
    char* x = pattern + std::strlen(pattern) - sizeof random;
    for (const unsigned char r : random)
        *x++ = letters[r % (sizeof letters - 1)];
}

// Whether a look at the temporary file's name finds nothing of ours there:
// no such name, or another's file.
bool nothing_of_ours_there(const temporary_file& temporary)
{
    struct stat now {};
    if (status_at(temporary.at, temporary.name, now, AT_SYMLINK_NOFOLLOW))
        return !is_created_file(temporary, now);
    return errno == ENOENT;
}

// Removes the temporary file's name where it still holds the file created;
// a name that holds nothing, or another's file, is none of ours to remove.
// A FUSE daemon or a network file system may answer ENOENT for a file that
// is there: an ENOENT, from the look or the removal, is believed only where
// a second look agrees; else the removal failed.
bool remove_if_still_ours(const temporary_file& temporary)
{
    struct stat now {};
    if (!status_at(temporary.at, temporary.name, now, AT_SYMLINK_NOFOLLOW))
        return errno == ENOENT && nothing_of_ours_there(temporary);
    if (!is_created_file(temporary, now) || unlinkat(temporary.at, temporary.name, 0) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    if (nothing_of_ours_there(temporary))
        return true;
    errno = ENOENT;
    return false;
}

} // namespace

temporary_file::~temporary_file()
{
    if (state == temporary_state::open || state == temporary_state::closed)
        remove_temporary(*this);
    // The name goes with this object.
    live = 0;
}

bool name_temporary(temporary_file& temporary, int at, const char* file)
{
    temporary.at = at;
    const int n = std::snprintf(temporary.name, sizeof temporary.name, ".%.*s.XXXXXX",
                                kept_name_length(file), file);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temporary.name) {
        errno = ENAMETOOLONG;
        return false;
    }
    set_state(temporary, temporary_state::named);
    return true;
}

bool create_temporary(temporary_file& temporary, mode_t mode)
{
    char pattern[path_capacity];
    std::memcpy(pattern, temporary.name, sizeof pattern);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::memcpy(temporary.name, pattern, sizeof pattern);
        fill_in_random_name(temporary.name);
        const ending_signals_held held;
        temporary.fd = openat(temporary.at, temporary.name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        struct stat made {};
        if (temporary.fd >= 0 && !status_of(temporary.fd, made)) {
            const int saved = errno;
            close(temporary.fd);
            temporary.fd = -1;
            unlinkat(temporary.at, temporary.name, 0);
            errno = saved;
            return false;
        }
        if (temporary.fd >= 0) {
            temporary.device = made.st_dev;
            temporary.inode = made.st_ino;
            set_state(temporary, temporary_state::open);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool close_temporary(temporary_file& temporary)
{
    const bool closed = close(temporary.fd) == 0;
    temporary.fd = -1;
    set_state(temporary, temporary_state::closed);
    return closed;
}

bool rename_temporary(temporary_file& temporary, const char* file, bool replacing)
{
    const bool renamed = replacing
        ? renameat(temporary.at, temporary.name, temporary.at, file) == 0
        : rename_without_replacing(temporary.at, temporary.name, file)
            || ((errno == EINVAL || errno == ENOSYS)
                && renameat(temporary.at, temporary.name, temporary.at, file) == 0);
    if (!renamed)
        return false;
    set_state(temporary, temporary_state::renamed);
    return true;
}

bool remove_temporary(temporary_file& temporary)
{
    if (temporary.state != temporary_state::open && temporary.state != temporary_state::closed)
        return true;
    const int saved = errno;
    if (temporary.fd >= 0)
        close_temporary(temporary);
    const bool removed = remove_if_still_ours(temporary);
    if (removed)
        set_state(temporary, temporary_state::removed);
    errno = saved;
    return removed;
}

bool remove_after_rename(temporary_file& temporary)
{
    if (!remove_if_still_ours(temporary))
        return false;
    set_state(temporary, temporary_state::removed);
    return true;
}

void keep_temporary(temporary_file& temporary) { set_state(temporary, temporary_state::kept); }

namespace {

extern "C" void remove_temporary_and_end(int signal_number)
{
    // SA_RESETHAND has put the default action back: the raise ends the
    // process as the signal asks, with its status. The name is removed only
    // while it holds the file created (fstatat and unlinkat may be called
    // here): another user's file put there meanwhile is left.
    struct stat now {};
    if (live) {
        const temporary_file& temporary = *live_file;
        if (status_at(temporary.at, temporary.name, now, AT_SYMLINK_NOFOLLOW)
            && is_created_file(temporary, now))
            unlinkat(temporary.at, temporary.name, 0);
    }
    (void)raise(signal_number);
}

} // namespace

replace_signals::replace_signals()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ignoring_ = sigaction(SIGXFSZ, &ignore, &previous_size_action_) == 0;
    struct sigaction remove {};
    remove.sa_handler = remove_temporary_and_end;
    remove.sa_flags = SA_RESETHAND | SA_NODEFER;
    remove.sa_mask = ending_signal_set();
    for (std::size_t i = 0; i < ending_count; ++i) {
        installed_[i] = sigaction(ending_signals[i], nullptr, &previous_[i]) == 0
            && previous_[i].sa_handler != SIG_IGN
            && sigaction(ending_signals[i], &remove, nullptr) == 0;
    }
}

replace_signals::~replace_signals()
{
    const int saved = errno;
    for (std::size_t i = 0; i < ending_count; ++i)
        if (installed_[i])
            sigaction(ending_signals[i], &previous_[i], nullptr);
    if (ignoring_)
        sigaction(SIGXFSZ, &previous_size_action_, nullptr);
    errno = saved;
}
