#pragma once

// Running the Windows tools under wine, in the build's own throwaway prefix
// (made by a CTest fixture before the tests), with their output captured or
// at a console on a pseudo-terminal.

#include <chrono>
#include <string>
#include <vector>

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

// Another Windows program under wine, started in `folder` with `arguments`,
// for as long as the object lives: a holder that says `ready` on its
// standard output once it holds or watches, and goes when its standard
// input ends.
class wine_holder {
public:
    wine_holder(const std::string& exe, const fs::path& folder,
                const std::vector<std::string>& arguments, const std::string& ready);
    ~wine_holder();
    wine_holder(const wine_holder&) = delete;
    wine_holder& operator=(const wine_holder&) = delete;

    // Whether it said `ready` within 30 seconds.
    bool ready() const { return ready_; }
    // Ends its standard input, waits for it to go, and returns what it said
    // after `ready`.
    std::string finish();

private:
    pid_t child_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool ready_ = false;
};
