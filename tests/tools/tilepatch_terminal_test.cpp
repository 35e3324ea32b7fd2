// tilepatch at a real terminal: the tool runs on the far side of a
// pseudo-terminal, started by a small watcher that, like a shell, runs it
// as a foreground or background job, does job control on the test's
// word (signals, fg, bg), and then tells the test what the tool left
// behind (its status, its CPU time, the terminal's settings and any input
// still unread).

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <poll.h>

#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tool_facts.h"
#include "tool_runner.h"

namespace {

const std::string tool = TILEPATCH_PATH;

struct watch_result {
    int status;               // exit status, or 128 + signal number
    long cpu_microseconds;    // user and system time the tool used
    bool settings_restored;   // the terminal is as it was before the tool ran
    char unread[16];          // input the tool left in the terminal
    int unread_length;
    int stops;                // how often the tool was suspended
    int stop_signals[4];      // the signals that stopped it, in order
    bool restored_while_stopped;
};

// How the watcher runs the job.
struct job_plan {
    bool background = false;     // started with `&`: not the terminal's foreground
    bool fg_when_stopped = true; // at once, as the test's word `F` would
};

// The test's words to the watcher, one byte each.
constexpr char send_term = 'T';
constexpr char send_hangup = 'H';
constexpr char send_continue = 'C';
constexpr char bring_to_foreground = 'F';
constexpr char continue_in_background = 'B';

// Carries out one word of the test on the job `child`.
void act_on(char word, pid_t child)
{
    switch (word) {
    case send_term:
        kill(child, SIGTERM);
        break;
    case send_hangup:
        kill(child, SIGHUP);
        break;
    case send_continue:
    case continue_in_background:
        kill(child, SIGCONT);
        break;
    case bring_to_foreground:
        tcsetpgrp(STDIN_FILENO, child);
        kill(child, SIGCONT);
        break;
    default:
        break;
    }
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
        && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Runs in the child that owns the terminal: once `go_fd` has a byte or is
// closed, starts the tool as `plan` says, carries out the words that come
// on `word_fd`, tells of each stop on `event_fd`, waits for the tool's end
// and reports on `result_fd`. Never returns.
[[noreturn]] void watch_tool(const fs::path& folder, job_plan plan, int go_fd, int word_fd,
                             int event_fd, int result_fd)
{
    char go;
    while (read(go_fd, &go, 1) < 0 && errno == EINTR) {
    }
    watch_result result{};
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    // The watcher reads and sets the terminal from the background.
    signal(SIGTTOU, SIG_IGN);
    const pid_t child = fork();
    if (child == 0) {
        // Like a shell's job: a process group of its own, in the foreground
        // unless started in the background.
        setpgid(0, 0);
        if (!plan.background)
            tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (chdir(folder.c_str()) == 0)
            execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(child, child);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t changed = wait4(child, &status, WUNTRACED | WNOHANG, &usage);
        if (changed < 0 && errno != EINTR)
            _exit(1);
        if (changed == child) {
            if (!WIFSTOPPED(status))
                break;
            // Suspended: the terminal must be the shell's again, and the
            // shell takes it back.
            termios stopped{};
            tcgetattr(STDIN_FILENO, &stopped);
            if (result.stops < 4)
                result.stop_signals[result.stops] = WSTOPSIG(status);
            result.stops += 1;
            result.restored_while_stopped = same_settings(before, stopped);
            tcsetpgrp(STDIN_FILENO, getpgrp());
            if (plan.fg_when_stopped)
                act_on(bring_to_foreground, child);
            else if (write(event_fd, "S", 1) != 1)
                _exit(1);
        }
        pollfd words{word_fd, POLLIN, 0};
        char word;
        if (poll(&words, 1, 10) > 0 && read(word_fd, &word, 1) == 1)
            act_on(word, child);
    }
    // Back in the foreground, as a shell after its job.
    tcsetpgrp(STDIN_FILENO, getpgrp());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.cpu_microseconds = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L
        + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;

    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    result.settings_restored = same_settings(before, after);

    termios peek = after;
    peek.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    peek.c_cc[VMIN] = 0;
    peek.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &peek);
    const ssize_t n = read(STDIN_FILENO, result.unread, sizeof result.unread);
    result.unread_length = n > 0 ? static_cast<int>(n) : 0;

    const ssize_t written = write(result_fd, &result, sizeof result);
    _exit(written == sizeof result ? 0 : 1);
}

// The tool on a terminal, in a folder ready for a successful run.
class TilepatchAtATerminal : public testing::Test {
protected:
    scratch_folder folder;
    int master = -1;
    int results[2] = {-1, -1};
    int go[2] = {-1, -1};
    int words[2] = {-1, -1};
    int events[2] = {-1, -1};
    pid_t watcher = -1;
    std::string screen;
    job_plan plan;

    void SetUp() override
    {
        write_file(folder / "level1.pln", patterned(4096, 0));
        write_file(folder / "tiles.pln", patterned(4096, 128));
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(words), 0);
        ASSERT_EQ(pipe(events), 0);
    }

    void TearDown() override
    {
        if (watcher > 0) {
            kill(watcher, SIGKILL);
            waitpid(watcher, nullptr, 0);
        }
        // Closing the terminal hangs up a tool still waiting there.
        if (master >= 0)
            close(master);
        for (int fd : {results[0], results[1], go[0], go[1], words[0], words[1], events[0],
                       events[1]})
            if (fd >= 0)
                close(fd);
    }

    // Starts the watcher on a new terminal; the tool starts on release().
    void open_terminal()
    {
        watcher = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(watcher, 0) << std::strerror(errno);
        if (watcher == 0) {
            close(results[0]);
            close(go[1]);
            close(words[1]);
            close(events[0]);
            watch_tool(folder.path(), plan, go[0], words[0], events[1], results[1]);
        }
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
        await_report();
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

    void type(const std::string& keys)
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads what the terminal shows until the report appears.
    void await_report()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[256];
        while (screen.find(tilepatch_report) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "screen: " << screen;
            if (!readable_within(master, std::chrono::milliseconds(100)))
                continue;
            const ssize_t n = read(master, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "terminal closed; screen: " << screen;
            screen.append(buffer, static_cast<std::size_t>(n));
        }
    }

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

TEST_F(TilepatchAtATerminal, WaitsIdleForOneKeyAndLeavesItUnread)
{
    start();
    await_report();
    EXPECT_EQ(screen, tilepatch_report) << "nothing but the report, without a line break";

    // Still waiting a second later, without burning the CPU meanwhile.
    EXPECT_FALSE(readable_within(results[0], std::chrono::seconds(1)));
    type("x");
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 0);
    EXPECT_LT(result.cpu_microseconds, 200000) << "the wait must block, not poll";
    EXPECT_TRUE(result.settings_restored);
    EXPECT_EQ(std::string(result.unread, static_cast<std::size_t>(result.unread_length)), "x");
}

TEST_F(TilepatchAtATerminal, AKeyTypedBeforeTheWaitEndsItAtOnce)
{
    open_terminal();
    type("k");
    release();
    await_report();
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.settings_restored);
    EXPECT_EQ(std::string(result.unread, static_cast<std::size_t>(result.unread_length)), "k");
}

TEST_F(TilepatchAtATerminal, CtrlZHandsTheTerminalBackAndFgResumesTheWait)
{
    start();
    await_report();
    type("\x1a");
    // Continued at once by the watcher, it waits on.
    EXPECT_FALSE(readable_within(results[0], std::chrono::milliseconds(500)));
    type("x");
    const watch_result result = outcome();

    EXPECT_EQ(result.stops, 1);
    EXPECT_TRUE(result.restored_while_stopped);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.settings_restored);
    EXPECT_EQ(std::string(result.unread, static_cast<std::size_t>(result.unread_length)), "x");
}

// Ends the wait with a key that sends a signal, or with kill(2).
struct ending_signal {
    const char* name;
    const char* key; // nullptr: sent with kill(2) by the watcher
    char word;
    int signal;
};

void PrintTo(const ending_signal& e, std::ostream* os) { *os << e.name; }

class TilepatchInterrupted : public TilepatchAtATerminal,
                             public testing::WithParamInterface<ending_signal> {};

TEST_P(TilepatchInterrupted, RestoresTheTerminalAndEndsAsTheSignalAsks)
{
    start();
    await_report();
    if (GetParam().key)
        type(GetParam().key);
    else
        say(GetParam().word);
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 128 + GetParam().signal);
    EXPECT_TRUE(result.settings_restored);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TilepatchInterrupted,
    testing::Values(ending_signal{"ctrl_c", "\x03", 0, SIGINT},
                    ending_signal{"ctrl_backslash", "\x1c", 0, SIGQUIT},
                    ending_signal{"sigterm", nullptr, send_term, SIGTERM},
                    ending_signal{"sighup", nullptr, send_hangup, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

// A stopped job ended with a signal, as a shell's `kill %1` does: the signal,
// then SIGCONT so that the job can act on it.
struct stopped_ending {
    const char* name;
    bool background; // started with `&`; else stopped with Ctrl-Z
    char word;
    int signal;
};

void PrintTo(const stopped_ending& e, std::ostream* os) { *os << e.name; }

class TilepatchStoppedJob : public TilepatchAtATerminal,
                            public testing::WithParamInterface<stopped_ending> {};

TEST_P(TilepatchStoppedJob, EndsOnTheSignalWithTheTerminalAsItWas)
{
    start_job_that_stops(GetParam().background);
    await_stop();
    say(GetParam().word);
    say(send_continue);
    const watch_result result = outcome();

    EXPECT_EQ(result.stops, 1);
    EXPECT_EQ(result.stop_signals[0], GetParam().background ? SIGTTOU : SIGTSTP);
    EXPECT_TRUE(result.restored_while_stopped);
    EXPECT_EQ(result.status, 128 + GetParam().signal);
    EXPECT_TRUE(result.settings_restored);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, TilepatchStoppedJob,
    testing::Values(stopped_ending{"background_sigterm", true, send_term, SIGTERM},
                    stopped_ending{"background_sighup", true, send_hangup, SIGHUP},
                    stopped_ending{"ctrl_z_sigterm", false, send_term, SIGTERM},
                    stopped_ending{"ctrl_z_sighup", false, send_hangup, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

// A job that is resumed waits on for its key. In the background it stops
// again when it retakes the terminal, as any terminal program does.
struct resumed_job {
    const char* name;
    bool background;            // started with `&`; else stopped with Ctrl-Z
    std::vector<char> resuming; // the words after the first stop
    std::vector<int> stop_signals;
};

void PrintTo(const resumed_job& j, std::ostream* os) { *os << j.name; }

class TilepatchResumedJob : public TilepatchAtATerminal,
                            public testing::WithParamInterface<resumed_job> {};

TEST_P(TilepatchResumedJob, WaitsOnAndOneKeyEndsIt)
{
    start_job_that_stops(GetParam().background);
    for (const char word : GetParam().resuming) {
        await_stop();
        say(word);
    }
    // Going on, it waits.
    EXPECT_FALSE(readable_within(results[0], std::chrono::milliseconds(300)));
    type("x");
    const watch_result result = outcome();

    EXPECT_EQ(std::vector<int>(result.stop_signals, result.stop_signals + result.stops),
              GetParam().stop_signals);
    EXPECT_TRUE(result.restored_while_stopped);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.settings_restored);
    EXPECT_EQ(std::string(result.unread, static_cast<std::size_t>(result.unread_length)), "x");
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, TilepatchResumedJob,
    testing::Values(resumed_job{"background_then_fg", true, {bring_to_foreground}, {SIGTTOU}},
                    resumed_job{"ctrl_z_then_sigcont_in_the_foreground", false,
                                {bring_to_foreground}, {SIGTSTP}},
                    resumed_job{"ctrl_z_bg_then_fg", false,
                                {continue_in_background, bring_to_foreground},
                                {SIGTSTP, SIGTTOU}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
