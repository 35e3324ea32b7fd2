/*
 * Starts a child on a new pseudo-terminal and drives it through the master side. read_until
 * gathers output in screen_, while wait_for_end throws it away. running notices an ended child and
 * reaps it, and keeps the result in ended_ and status_; the destructor and wait_for_end go through
 * it, so that they do not signal a child already reaped.
 */
#include "pty_session.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tool_runner.h"

pty_session::pty_session(const std::function<void()>& child, unsigned short rows,
                         unsigned short columns)
{
    winsize size{rows, columns, 0, 0};
    child_ = forkpty(&master_, nullptr, nullptr, &size);
    if (child_ < 0)
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (child_ == 0) {
        // Should `child` return, _exit keeps this copy of the test process from running on past
        // the constructor.
        child();
        _exit(127);
    }
}

pty_session::~pty_session()
{
    if (running()) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    close(master_);
}

void pty_session::type(const std::string& keys)
{
    // A partial write counts as a failure too.
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("cannot type at the terminal");
}

bool pty_session::read_until(const std::function<bool(const std::string&)>& seen,
                             std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    // Tested before each read, so text gathered by an earlier call counts at once.
    while (!seen(screen_)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!readable_within(master_, std::chrono::milliseconds(100)))
            continue;
        const ssize_t n = read(master_, buffer, sizeof buffer);
        // On Linux the read fails with EIO once the slave side is closed.
        if (n <= 0)
            return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool pty_session::single_keys_within(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looks at the settings alone and reads no output, so screen_ stays as it was.
    while (std::chrono::steady_clock::now() < deadline) {
        termios now{};
        if (tcgetattr(master_, &now) == 0 && (now.c_lflag & (ECHO | ICANON)) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool pty_session::running()
{
    if (ended_)
        return false;
    int status = 0;
    // waitpid reports an end just once, hence the stored result.
    if (waitpid(child_, &status, WNOHANG) != child_)
        return true;
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int pty_session::wait_for_end(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[512];
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            // Marks the child as reaped, so that the destructor does not kill or wait again.
            ended_ = true;
            status_ = -1;
            return -1;
        }
        // Keep the terminal drained so that the child never blocks on
        // output. Once the child has let go of it, reads fail at once.
        if (!readable_within(master_, std::chrono::milliseconds(50))
            || read(master_, buffer, sizeof buffer) <= 0)
            usleep(10000);
    }
    return status_;
}
