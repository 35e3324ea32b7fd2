/*
 * Sends a whole C string unbuffered to standard output or error, resuming after short writes.
 */
#include "standard_streams.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

bool write_all(int fd, const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too: with no progress, the loop might never end.
        if (n <= 0)
            return false;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool write_standard_output(const char* text) { return write_all(STDOUT_FILENO, text); }

bool write_standard_error(const char* text) { return write_all(STDERR_FILENO, text); }
