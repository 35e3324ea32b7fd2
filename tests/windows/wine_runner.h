#pragma once

// Running the Windows tools under wine, in the build's own throwaway prefix
// (made by a CTest fixture before the tests), with their output captured or
// at a console on a pseudo-terminal.

#include <chrono>
#include <string>

#include <sys/types.h>

#include "pty_session.h"
#include "tool_runner.h"

// Runs `exe` under wine in `folder`, as run_tool does, with `options`.
run_result run_under_wine(const std::string& exe, const fs::path& folder,
                          run_options options = {});

// `exe` under wine at a console: wine's console on a pseudo-terminal.
class wine_console {
public:
    wine_console(const std::string& exe, const fs::path& folder);

    // Reads the console until it shows `text` (its cursor and erase
    // sequences, and blanks, left out) or `limit` passes.
    bool shows(const std::string& text, std::chrono::seconds limit);
    void type(const std::string& keys) { session_.type(keys); }
    // Whether the program is still running.
    bool running() { return session_.running(); }
    // Waits until the program ends, keeping the console drained, and returns
    // its exit status, or -1 when it did not end within `limit` (it is then
    // killed).
    int wait_for_end(std::chrono::seconds limit) { return session_.wait_for_end(limit); }

private:
    pty_session session_;
};
