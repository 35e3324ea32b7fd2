// Preloaded into a tool by the paused-replace tests (LD_PRELOAD): it stops
// the tool at the C library calls that TILETOOLS_PAUSE_AT names
// ("pwrite,fsync,rename,unlink,openat,fstatat"), every time one is made, so
// that a test can act at a known point of the replace without a tracer (a
// traced process takes signals differently). At each stop it writes the
// call's name (for openat and fstatat, a space and the name they are given)
// and a line end to the descriptor TILETOOLS_PAUSE_TOLD, then waits for a
// byte on TILETOOLS_PAUSE_GO; a signal that the tool handles interrupts the
// wait. The call itself is then made as a plain system call. A call's *at
// form (renameat, unlinkat) stops under the call's own name.

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Read once, before main: a signal handler may make a paused call.
char paused_calls[256];
int told = -1;
int go = -1;

__attribute__((constructor)) void read_settings()
{
    const char* at = std::getenv("TILETOOLS_PAUSE_AT");
    const char* told_fd = std::getenv("TILETOOLS_PAUSE_TOLD");
    const char* go_fd = std::getenv("TILETOOLS_PAUSE_GO");
    if (!at || !told_fd || !go_fd || std::strlen(at) + 3 > sizeof paused_calls)
        return;
    paused_calls[0] = ',';
    std::strcpy(paused_calls + 1, at);
    std::strcat(paused_calls, ",");
    told = std::atoi(told_fd);
    go = std::atoi(go_fd);
}

void pause_at(const char* call, const char* name = nullptr)
{
    char wanted[64] = ",";
    std::strncat(wanted, call, sizeof wanted - 3);
    std::strcat(wanted, ",");
    if (told < 0 || !std::strstr(paused_calls, wanted))
        return;
    char line[512];
    std::strncpy(line, call, 64);
    line[64] = '\0';
    if (name) {
        std::strcat(line, " ");
        std::strncat(line, name, sizeof line - std::strlen(line) - 2);
    }
    std::strcat(line, "\n");
    const std::size_t length = std::strlen(line);
    if (write(told, line, length) != static_cast<ssize_t>(length))
        return;
    char byte = 0;
    (void)!read(go, &byte, 1);
}

} // namespace

extern "C" {

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset)
{
    pause_at("pwrite");
    return syscall(SYS_pwrite64, fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, std::size_t size, off_t offset)
{
    pause_at("pwrite");
    return syscall(SYS_pwrite64, fd, data, size, offset);
}

int fsync(int fd)
{
    pause_at("fsync");
    return static_cast<int>(syscall(SYS_fsync, fd));
}

int rename(const char* from, const char* to)
{
    pause_at("rename");
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int renameat(int from_at, const char* from, int to_at, const char* to)
{
    pause_at("rename");
    return static_cast<int>(syscall(SYS_renameat2, from_at, from, to_at, to, 0));
}

int renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags)
{
    pause_at("rename");
    return static_cast<int>(syscall(SYS_renameat2, from_at, from, to_at, to, flags));
}

int openat(int at, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    pause_at("openat", path);
    return static_cast<int>(syscall(SYS_openat, at, path, flags, mode));
}

// The same call under its large-file name.
int openat64(int at, const char* path, int flags, ...) __attribute__((alias("openat")));

// What a fortified build calls where the flags are not known when it is
// compiled.
int __openat_2(int at, const char* path, int flags)
{
    pause_at("openat", path);
    return static_cast<int>(syscall(SYS_openat, at, path, flags, 0));
}

int __openat64_2(int at, const char* path, int flags) __attribute__((alias("__openat_2")));

#ifdef SYS_newfstatat
int fstatat(int at, const char* path, struct stat* status, int flags)
{
    pause_at("fstatat", path);
    return static_cast<int>(syscall(SYS_newfstatat, at, path, status, flags));
}

int fstatat64(int at, const char* path, struct stat64* status, int flags)
{
    pause_at("fstatat", path);
    return static_cast<int>(syscall(SYS_newfstatat, at, path, status, flags));
}
#endif

int unlink(const char* path)
{
    pause_at("unlink");
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int at, const char* path, int flags)
{
    pause_at("unlink");
    return static_cast<int>(syscall(SYS_unlinkat, at, path, flags));
}

} // extern "C"
