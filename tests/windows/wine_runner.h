#pragma once

// Running the Windows tools under wine, in the build's own throwaway prefix
// (made by a CTest fixture before the tests), with their output captured or
// at a console on a pseudo-terminal.

#include <chrono>
#include <string>

#include <sys/types.h>

#include "tool_runner.h"

// Runs `exe` under wine in `folder`, as run_tool does.
run_result run_under_wine(const std::string& exe, const fs::path& folder);

// `exe` under wine at a console: wine's console on a pseudo-terminal.
class wine_console {
public:
    wine_console(const std::string& exe, const fs::path& folder);
    ~wine_console();
    wine_console(const wine_console&) = delete;
    wine_console& operator=(const wine_console&) = delete;

    // Reads the console until it shows `text` (its cursor and erase
    // sequences, and blanks, left out) or `limit` passes.
    bool shows(const std::string& text, std::chrono::seconds limit);
    void type(const std::string& keys);
    // Whether the program is still running.
    bool running();
    // Waits until the program ends, keeping the console drained, and returns
    // its exit status, or -1 when it did not end within `limit` (it is then
    // killed).
    int wait_for_end(std::chrono::seconds limit);

private:
    int master_ = -1;
    pid_t child_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::string screen_;
};
