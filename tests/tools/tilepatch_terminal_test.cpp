// tilepatch at a real terminal, run as a job by the watcher of
// support/pty_jobs.h.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <poll.h>

#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "test_support.h"
#include "pty_jobs.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

// tilepatch on a terminal, in a folder ready for a successful run.
class TilepatchAtATerminal : public terminal_job_test {
protected:
    TilepatchAtATerminal() : terminal_job_test(TILEPATCH_PATH, tilepatch_report) {}

    void SetUp() override
    {
        lay_out(standard("tilepatch"), folder.path());
        terminal_job_test::SetUp();
    }
};

TEST_F(TilepatchAtATerminal, WaitsIdleForOneKeyAndLeavesItUnread)
{
    start();
    await_waiting();
    EXPECT_EQ(screen(), tilepatch_report) << "nothing but the report, without a line break";
    EXPECT_TRUE(single_keys_set()) << "the key would be echoed, or need Enter";

    // Still waiting a second later, without burning the CPU meanwhile.
    EXPECT_FALSE(readable_within(results[0], std::chrono::seconds(1)));
    type("x");
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 0);
    EXPECT_LT(result.cpu_microseconds, 200000) << "the wait must block, not poll";
    EXPECT_TRUE(result.settings_restored);
    EXPECT_EQ(std::string(result.unread, static_cast<std::size_t>(result.unread_length)), "x");
}

// Started with SIGHUP ignored (`nohup tilepatch`), it keeps it ignored: a
// hang-up does not end the wait, and a key still does.
TEST_F(TilepatchAtATerminal, AHangUpIgnoredAtStartStaysIgnored)
{
    plan.hangup_ignored = true;
    start();
    await_waiting();
    ASSERT_TRUE(single_keys_set());
    say(send_hangup);
    EXPECT_FALSE(readable_within(results[0], std::chrono::milliseconds(500)));
    type("x");
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.settings_restored);
}

TEST_F(TilepatchAtATerminal, AKeyTypedBeforeTheWaitEndsItAtOnce)
{
    open_terminal();
    type("k");
    release();
    await_waiting();
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.settings_restored);
    EXPECT_EQ(std::string(result.unread, static_cast<std::size_t>(result.unread_length)), "k");
}

TEST_F(TilepatchAtATerminal, CtrlZHandsTheTerminalBackAndFgResumesTheWait)
{
    start();
    await_waiting();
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

class TilepatchInterrupted : public TilepatchAtATerminal,
                             public testing::WithParamInterface<ending_signal> {};

TEST_P(TilepatchInterrupted, RestoresTheTerminalAndEndsAsTheSignalAsks)
{
    start();
    await_waiting();
    if (GetParam().key)
        type(GetParam().key);
    else
        say(GetParam().word);
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 128 + GetParam().signal);
    EXPECT_TRUE(result.settings_restored);
}

INSTANTIATE_TEST_SUITE_P(Signals, TilepatchInterrupted,
                         testing::Values(ending_signal{"ctrl_c", "\x03", 0, SIGINT},
                                         ending_signal{"ctrl_backslash", "\x1c", 0, SIGQUIT},
                                         ending_signal{"sigterm", nullptr, send_term, SIGTERM},
                                         ending_signal{"sighup", nullptr, send_hangup, SIGHUP}),
                         row_name());

// Started in the background while a line editor has the terminal in its
// own settings, then brought forward and ended by a key: the tool waited to
// be in the foreground before it read the settings, so it sets back the
// shell's, never the editor's.
TEST_F(TilepatchAtATerminal, AJobStartedUnderALineEditorRestoresTheShellsSettings)
{
    plan.line_editor = true;
    start_job_that_stops(true);
    await_stop();
    say(bring_to_foreground);
    ASSERT_TRUE(single_keys_set());
    type("x");
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.settings_restored) << "the line editor's settings were left";
}

// Another program changes the terminal's settings during the wait (here a
// control character: VINTR becomes ^X), then SIGTERM ends the tool: the
// settings are no longer the tool's own, and stay as that program left them.
TEST_F(TilepatchAtATerminal, SettingsAnotherProgramChangedAreLeftAlone)
{
    start();
    await_waiting();
    ASSERT_TRUE(single_keys_set());
    // The tool reads its settings back just after it sets them, and takes
    // what it reads as its own: the other program comes after that, as it
    // would in use (on a loaded machine the read can lag the set).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    termios changed{};
    ASSERT_EQ(tcgetattr(terminal->master(), &changed), 0);
    changed.c_cc[VINTR] = 0x18;
    ASSERT_EQ(tcsetattr(terminal->master(), TCSANOW, &changed), 0);
    say(send_term);
    const watch_result result = outcome();

    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.after.c_cc[VINTR], 0x18) << "the tool wrote its settings back";
    EXPECT_EQ(result.after.c_lflag & (ICANON | ECHO), 0u) << "the tool wrote its settings back";
}

// The shell takes the terminal from the waiting job without stopping it,
// then sends SIGTERM: the tool sets the terminal back from the background
// (SIGTTOU held off meanwhile) and ends, rather than stop on SIGTTOU.
TEST_F(TilepatchAtATerminal, SigtermAfterTheTerminalWasTakenEndsAndRestores)
{
    start();
    await_waiting();
    ASSERT_TRUE(single_keys_set());
    say(take_the_terminal);
    say(send_term);
    const watch_result result = outcome();

    EXPECT_EQ(result.stops, 0);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_TRUE(result.settings_restored);
}

// A stopped job ended with a signal, as a shell's `kill %1` does: the signal,
// then SIGCONT so that the job can act on it.
struct stopped_ending {
    const char* name;
    bool background; // started with `&`; else stopped with Ctrl-Z
    char word;
    int signal;
};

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
    const int expected = GetParam().background ? SIGTTOU : SIGTSTP;
    EXPECT_EQ(stops_seen(result, {expected}), std::vector<int>{expected});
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
    row_name());

// A job that is resumed waits on for its key. In the background it stops
// again when it retakes the terminal, as any terminal program does.
struct resumed_job {
    const char* name;
    bool background;            // started with `&`; else stopped with Ctrl-Z
    std::vector<char> resuming; // the words after the first stop
    std::vector<int> stop_signals;
};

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

    EXPECT_EQ(stops_seen(result, GetParam().stop_signals), GetParam().stop_signals);
    EXPECT_TRUE(result.restored_while_stopped);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.settings_restored);
    EXPECT_EQ(std::string(result.unread, static_cast<std::size_t>(result.unread_length)), "x");
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, TilepatchResumedJob,
    testing::Values(resumed_job{"background_then_fg", true, {bring_to_foreground}, {SIGTTOU}},
                    resumed_job{"ctrl_z_then_sigcont_in_the_foreground",
                                false,
                                {bring_to_foreground},
                                {SIGTSTP}},
                    resumed_job{"ctrl_z_bg_then_fg",
                                false,
                                {continue_in_background, bring_to_foreground},
                                {SIGTSTP, SIGTTOU}}),
    row_name());

} // namespace
