#pragma once

// A program on the far side of a real pseudo-terminal: started in a child
// that the terminal is the controlling terminal of, typed to, read until
// the screen shows what a test waits for, and ended. The job-control
// watcher, the interactive shell and wine's console all run on one.

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

class pty_session {
public:
    // Runs `child` in a new process on a new terminal of `rows` by
    // `columns`; `child` must exec or _exit.
    explicit pty_session(const std::function<void()>& child, unsigned short rows = 24,
                         unsigned short columns = 80);
    // Kills the child where it still runs, reaps it and closes the terminal,
    // which hangs up whatever still waits there.
    ~pty_session();
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    // The terminal's master side: its settings are those of the slave.
    int master() const { return master_; }

    // Types `keys` at the terminal; throws where it cannot.
    void type(const std::string& keys);

    // Reads what the terminal shows into screen() until `seen(screen())`
    // holds or `limit` passes, and returns whether it came. A terminal that
    // closes ends the reading.
    bool read_until(const std::function<bool(const std::string&)>& seen,
                    std::chrono::milliseconds limit);
    // All that the terminal has shown so far.
    const std::string& screen() const { return screen_; }

    // Whether the terminal's settings turn to single keys without echo
    // (ICANON and ECHO off) within `limit`, as a key wait sets them.
    bool single_keys_within(std::chrono::milliseconds limit) const;

    // Whether the child still runs.
    bool running();
    // Waits until the child ends, keeping the terminal drained, and returns
    // its exit status (128 + signal number for a signal), or -1 when it did
    // not end within `limit` (it is then killed).
    int wait_for_end(std::chrono::milliseconds limit);

private:
    int master_ = -1;
    pid_t child_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::string screen_;
};
