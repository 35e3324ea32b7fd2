/*
 * Forks a child that takes a write lease and reports through a pipe: first L or N for whether it
 * got the lease, then B once it has reacted to a break. The constructor waits up to 10 s for the
 * first byte and broken() as long for the second, which it consumes, so a later call returns
 * false.
 */
#include "lease_holder.h"

#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_runner.h"
#include "users.h"

lease_holder::lease_holder(const fs::path& file, lease_break on_break, bool unprivileged,
                           std::chrono::milliseconds pause)
{
    int told[2];
    if (pipe(told) != 0)
        fail_with_errno("pipe");
    child_ = fork();
    if (child_ < 0)
        fail_with_errno("fork");
    if (child_ == 0) {
        close(told[0]);
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        // SIGIO would end the process by default. Blocked before the lease is taken, it stays
        // pending until sigtimedwait, even if the break comes at once.
        sigprocmask(SIG_BLOCK, &io, nullptr);
        if (unprivileged && !become_unprivileged())
            _exit(126);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const char held = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'L' : 'N';
        if (write(told[1], &held, 1) != 1 || held != 'L')
            _exit(1);
        const timespec limit{30, 0};
        if (sigtimedwait(&io, nullptr, &limit) == SIGIO) {
            if (on_break == lease_break::swap_in_a_fifo) {
                const fs::path fifo = file.parent_path() / ".fifo";
                if (mkfifo(fifo.c_str(), 0666) != 0 || rename(fifo.c_str(), file.c_str()) != 0)
                    _exit(1);
                const timespec hold{2, 0};
                nanosleep(&hold, nullptr);
            } else {
                const auto ms = pause.count();
                const timespec wait{static_cast<time_t>(ms / 1000),
                                    static_cast<long>(ms % 1000) * 1000000};
                nanosleep(&wait, nullptr);
                fcntl(fd, F_SETLEASE, F_UNLCK);
            }
            (void)!write(told[1], "B", 1);
        }
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file.
    close(told[1]);
    told_ = told[0];
    char held = 0;
    held_ = readable_within(told_, std::chrono::seconds(10)) && read(told_, &held, 1) == 1
        && held == 'L';
}

lease_holder::~lease_holder()
{
    // The child stays unreaped until here, so its pid cannot have passed to another process.
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    close(told_);
}

bool lease_holder::broken()
{
    char b = 0;
    return readable_within(told_, std::chrono::seconds(10)) && read(told_, &b, 1) == 1 && b == 'B';
}
