// Preloaded into a tool by the paused-replace tests (LD_PRELOAD): it stops
// the tool at the C library calls that TILETOOLS_PAUSE_AT names
// ("pwrite,fsync,rename,unlink"), every time one is made, so that a test can act
// at a known point of the replace without a tracer (a traced process takes
// signals differently). At each stop it writes the call's name and a line
// end to the descriptor TILETOOLS_PAUSE_TOLD, then waits for a byte on
// TILETOOLS_PAUSE_GO; a signal that the tool handles interrupts the wait.
// The call itself is then made as a plain system call. A call's *at form
// (renameat, unlinkat) stops under the call's own name.

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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

void pause_at(const char* call)
{
    char wanted[64] = ",";
    std::strncat(wanted, call, sizeof wanted - 3);
    std::strcat(wanted, ",");
    if (told < 0 || !std::strstr(paused_calls, wanted))
        return;
    const std::size_t length = std::strlen(call);
    if (write(told, call, length) != static_cast<ssize_t>(length) || write(told, "\n", 1) != 1)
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
