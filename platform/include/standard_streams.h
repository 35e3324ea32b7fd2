#pragma once

#include <cstddef>
#include <cstring>

// Write a whole message to standard output or standard error and flush it,
// so that it is on the console before the next step: on POSIX through
// write(2) itself, on Windows through the C stream, which is then flushed.
// Return whether all of it was written. On Windows a "\n" becomes the
// console's "\r\n", as in any text-mode stream.
bool write_standard_output(const char* text);
bool write_standard_error(const char* text);

// Puts `message` into `line`, of `capacity`, with its one "%s" replaced by
// `name`, so that the whole line goes out in one write; where it does not
// fit, the name is cut.
inline const char* with_name(const char* message, const char* name, char* line,
                             std::size_t capacity)
{
    const char* mark = message;
    while (*mark != '\0' && !(mark[0] == '%' && mark[1] == 's'))
        ++mark;
    if (*mark == '\0')
        mark = nullptr;
    std::size_t at = 0;
    const auto add = [&](const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length && at + 1 < capacity; ++i)
            line[at++] = text[i];
    };
    add(message, mark ? static_cast<std::size_t>(mark - message) : std::strlen(message));
    if (mark) {
        const std::size_t tail = std::strlen(mark + 2);
        // Room for the rest of the message is kept: the name is what is cut.
        const std::size_t room = capacity > at + tail + 1 ? capacity - at - tail - 1 : 0;
        const std::size_t length = std::strlen(name);
        add(name, length < room ? length : room);
        add(mark + 2, tail);
    }
    line[at] = '\0';
    return line;
}
