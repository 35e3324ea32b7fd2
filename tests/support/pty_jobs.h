#pragma once

// A tool at a real terminal: it runs on the far side of a pseudo-terminal,
// started by a small watcher that, like a shell, runs it as a foreground or
// background job, does job control on the test's word (signals, fg, bg),
// and then tells the test what the tool left behind (its status, its CPU
// time, the terminal's settings and any input still unread).

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <optional>

#include <termios.h>
#include <unistd.h>

#include "pty_session.h"
#include "requirements.h"
#include "tool_runner.h"

struct watch_result {
    int status;             // exit status, or 128 + signal number
    long cpu_microseconds;  // user and system time the tool used
    bool settings_restored; // the terminal is as it was before the tool ran
    char unread[16];        // input the tool left in the terminal
    int unread_length;
    int stops;           // how often the tool was suspended
    int stop_signals[4]; // the signals that stopped it, in order
    bool restored_while_stopped;
    termios after; // the terminal's settings once the tool ended
};

// How the watcher runs the job.
struct job_plan {
    bool background = false;     // started with `&`: not the terminal's foreground
    bool fg_when_stopped = true; // at once, as the test's word `F` would
    bool hangup_ignored = false; // started with SIGHUP ignored, as `nohup` does
    // While the job is in the background, the terminal holds a line
    // editor's settings (no ICANON, no ECHO), as an interactive shell's
    // while it reads a command; bringing the job forward puts the shell's
    // own back first, as bash does.
    bool line_editor = false;
};

// The test's words to the watcher, one byte each.
constexpr char send_term = 'T';
constexpr char send_hangup = 'H';
constexpr char send_continue = 'C';
constexpr char bring_to_foreground = 'F';
constexpr char continue_in_background = 'B';
// Takes the terminal back for the watcher, as a shell may, without
// stopping the job.
constexpr char take_the_terminal = 'G';

// The signals that stopped the job, as `result` saw them, where the tool
// stopped on `expected`. qemu-user carries out a guest's stop by stopping
// itself with SIGSTOP, at times before the guest's own signal lands: under
// an emulator a SIGSTOP stands for whichever stop the tool took.
std::vector<int> stops_seen(const watch_result& result, const std::vector<int>& expected);

// Runs in the child that owns the terminal: once `go_fd` has a byte or is
// closed, starts `tool` in `folder` as `plan` says, carries out the words
// that come on `word_fd`, tells of each stop on `event_fd`, waits for the
// tool's end and reports on `result_fd`. Never returns.
[[noreturn]] void watch_tool(const std::string& tool, const fs::path& folder, job_plan plan,
                             int go_fd, int word_fd, int event_fd, int result_fd);

// A fixture with a terminal for `tool`, run in `folder`, which the derived
// fixture fills before it calls SetUp. `waiting_text` is what the tool
// shows once it waits at the terminal.
class terminal_job_test : public testing::Test {
protected:
    terminal_job_test(std::string tool, std::string waiting_text)
        : tool(std::move(tool)), waiting_text(std::move(waiting_text))
    {
    }

    const std::string tool;
    const std::string waiting_text;
    scratch_folder folder;
    std::optional<pty_session> terminal;
    int results[2] = {-1, -1};
    int go[2] = {-1, -1};
    int words[2] = {-1, -1};
    int events[2] = {-1, -1};
    job_plan plan;

    void SetUp() override
    {
        SKIP_UNLESS_MET(unless_pseudo_terminals());
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(words), 0);
        ASSERT_EQ(pipe(events), 0);
    }

    void TearDown() override
    {
        // Ending the watcher and closing the terminal hangs up a tool still
        // waiting there.
        terminal.reset();
        for (int fd :
             {results[0], results[1], go[0], go[1], words[0], words[1], events[0], events[1]})
            if (fd >= 0)
                close(fd);
    }

    // What the terminal has shown.
    const std::string& screen() const { return terminal->screen(); }

    // Starts the watcher on a new terminal; the tool starts on release().
    void open_terminal()
    {
        terminal.emplace([&] {
            close(results[0]);
            close(go[1]);
            close(words[1]);
            close(events[0]);
            watch_tool(tool, folder.path(), plan, go[0], words[0], events[1], results[1]);
        });
        for (int* fd : {&results[1], &go[0], &words[0], &events[1]}) {
            close(*fd);
            *fd = -1;
        }
    }

    // Tells the watcher to do one thing to the job.
    void say(char word) { ASSERT_EQ(write(words[1], &word, 1), 1); }

    // Starts the tool as a job that the test controls and brings it to its
    // first stop: started in the background, it stops on its own when it
    // takes the terminal; in the foreground it is stopped with Ctrl-Z.
    void start_job_that_stops(bool background)
    {
        plan.background = background;
        plan.fg_when_stopped = false;
        start();
        await_waiting();
        if (!background)
            type("\x1a");
    }

    // Waits until the watcher tells that the tool has stopped.
    void await_stop()
    {
        char event;
        ASSERT_TRUE(readable_within(events[0], std::chrono::seconds(10))) << "it did not stop";
        ASSERT_EQ(read(events[0], &event, 1), 1);
    }

    void release()
    {
        close(go[1]);
        go[1] = -1;
    }

    void start()
    {
        open_terminal();
        release();
    }

    void type(const std::string& keys) { terminal->type(keys); }

    // Reads what the terminal shows until the tool's waiting text appears.
    void await_waiting()
    {
        ASSERT_TRUE(terminal->read_until(
            [&](const std::string& shown) {
                return shown.find(waiting_text) != std::string::npos;
            },
            std::chrono::seconds(10)))
            << "screen: " << screen();
    }

    // Waits until the terminal's settings have ECHO and ICANON off, as the
    // tool's single-key wait sets them; false if that does not come. The
    // master side of a pseudo-terminal reads the settings of its slave.
    bool single_keys_set() { return terminal->single_keys_within(std::chrono::seconds(5)); }

    watch_result outcome()
    {
        watch_result result{};
        result.status = -1;
        if (!readable_within(results[0], std::chrono::seconds(10))) {
            ADD_FAILURE() << "the tool did not end";
            return result;
        }
        EXPECT_EQ(read(results[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
        return result;
    }
};
