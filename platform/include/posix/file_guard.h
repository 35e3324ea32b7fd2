#pragma once

#include <cerrno>

#include <unistd.h>

// The one owner of an open descriptor: closes it on every way out, keeping
// errno.
struct file_guard {
    int fd = -1;

    file_guard() = default;
    explicit file_guard(int opened) : fd(opened) {}
    file_guard(const file_guard&) = delete;
    file_guard& operator=(const file_guard&) = delete;
    ~file_guard() { reset(); }
    bool is_open() const { return fd >= 0; }
    // Hands the descriptor over, to be closed by the caller.
    int release()
    {
        const int released = fd;
        fd = -1;
        return released;
    }
    // Closes what it holds, keeping errno, and holds `opened` instead.
    void reset(int opened = -1)
    {
        if (fd >= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
        fd = opened;
    }
};
