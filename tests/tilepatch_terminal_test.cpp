// tilepatch at a real terminal: the tool runs on the far side of a
// pseudo-terminal, started by a small watcher that, like a shell, runs it
// as a foreground job and then tells the test what the tool left behind
// (its status, its CPU time, the terminal's settings and any input still
// unread).

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tool_runner.h"

namespace {

const std::string tool = TILEPATCH_PATH;
const std::string report = "4096 8x8 tiles written to level1.pln";

struct watch_result {
    int status;               // exit status, or 128 + signal number
    long cpu_microseconds;    // user and system time the tool used
    bool settings_restored;   // the terminal is as it was before the tool ran
    char unread[16];          // input the tool left in the terminal
    int unread_length;
    int stops;                // how often the tool was suspended
    bool restored_while_stopped;
};

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
        && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Runs in the child that owns the terminal: once `go_fd` has a byte or is
// closed, starts the tool, waits for it, and reports on `result_fd`. Never
// returns.
[[noreturn]] void watch_tool(const fs::path& folder, int go_fd, int result_fd)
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
        // Like a shell's job: a process group of its own, in the foreground.
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (chdir(folder.c_str()) == 0)
            execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        if (wait4(child, &status, WUNTRACED, &usage) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        if (!WIFSTOPPED(status))
            break;
        // Suspended: the terminal must be the shell's again. Then, as `fg`
        // would, let it go on.
        termios stopped{};
        tcgetattr(STDIN_FILENO, &stopped);
        result.stops += 1;
        result.restored_while_stopped = same_settings(before, stopped);
        kill(child, SIGCONT);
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
    pid_t watcher = -1;
    std::string screen;

    void SetUp() override
    {
        write_file(folder / "level1.pln", patterned(4096, 0));
        write_file(folder / "tiles.pln", patterned(4096, 128));
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(go), 0);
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
        for (int fd : {results[0], results[1], go[0], go[1]})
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
            watch_tool(folder.path(), go[0], results[1]);
        }
        close(results[1]);
        close(go[0]);
        results[1] = go[0] = -1;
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
        while (screen.find(report) == std::string::npos) {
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
        EXPECT_TRUE(readable_within(results[0], std::chrono::seconds(10)))
            << "the tool did not end";
        EXPECT_EQ(read(results[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
        return result;
    }
};

TEST_F(TilepatchAtATerminal, WaitsIdleForOneKeyAndLeavesItUnread)
{
    start();
    await_report();
    EXPECT_EQ(screen, report) << "nothing but the report, without a line break";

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

struct signal_key {
    const char* name;
    const char* key;
    int status;
};

void PrintTo(const signal_key& k, std::ostream* os) { *os << k.name; }

class TilepatchInterrupted : public TilepatchAtATerminal,
                             public testing::WithParamInterface<signal_key> {};

TEST_P(TilepatchInterrupted, RestoresTheTerminalAndEndsAsTheSignalAsks)
{
    start();
    await_report();
    type(GetParam().key);
    const watch_result result = outcome();

    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_TRUE(result.settings_restored);
}

INSTANTIATE_TEST_SUITE_P(Keys, TilepatchInterrupted,
                         testing::Values(signal_key{"ctrl_c", "\x03", 128 + SIGINT},
                                         signal_key{"ctrl_backslash", "\x1c", 128 + SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
