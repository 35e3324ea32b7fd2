// tilepatch under job control from a real interactive shell: bash with its
// line editor, on a pseudo-terminal. The line editor puts the terminal in
// its own mode while it reads a command line, so a tool that reads or sets
// the terminal from the background sees (and may "restore") the editor's
// settings instead of the shell's. Each case checks `stty -g` before and
// after, and that no job is left stopped; each runs ten times, since the
// fault is a race.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>

#include <termios.h>
#include <thread>

#include <unistd.h>

#include "pty_session.h"
#include "requirements.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

const std::string tool = TILEPATCH_PATH;

using namespace std::chrono_literals;

// An interactive bash on a pseudo-terminal, in `folder`.
class interactive_shell {
public:
    explicit interactive_shell(const fs::path& folder)
        : session_(
            [&] {
                if (chdir(folder.c_str()) != 0)
                    _exit(126);
                setenv("PS1", "$ ", 1);
                setenv("TERM", "xterm", 1);
                unsetenv("PROMPT_COMMAND");
                execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
            },
            24, 200)
    {
    }

    void type(const std::string& keys) { session_.type(keys); }

    // The terminal's foreground process group: the job running, if any.
    pid_t foreground_group() const { return tcgetpgrp(session_.master()); }

    // Whether the terminal turns to single keys within `limit`.
    bool single_keys_within(std::chrono::milliseconds limit) const
    {
        return session_.single_keys_within(limit);
    }

    // Reads what the shell shows until `pattern` matches the output since
    // the last call (or `limit` passes) and returns that output.
    std::string read_until(const std::regex& pattern, std::chrono::milliseconds limit = 10s)
    {
        const std::size_t start = session_.screen().size();
        session_.read_until(
            [&](const std::string& screen) {
                return std::regex_search(screen.begin() + static_cast<std::ptrdiff_t>(start),
                                         screen.end(), pattern);
            },
            limit);
        return session_.screen().substr(start);
    }

    // Runs `command` and waits until its output shows DONE on a line of its
    // own and the next prompt; the marker is split by quotes in the typed
    // line, so the echo of that line never matches.
    std::string run(const std::string& command)
    {
        type(command + "; echo DO''NE\n");
        return read_until(std::regex("[\r\n]DONE\r?\n[^]*\\$ $"));
    }

    // The shell's terminal settings, as `stty -g` prints them.
    std::string settings()
    {
        const std::string out = run("echo \"S=$(stty -g)\"");
        std::smatch m;
        return std::regex_search(out, m, std::regex("S=([0-9a-f:]+)")) ? m[1].str() : "none";
    }

private:
    pty_session session_;
};

// A real interactive bash in a folder laid out for tilepatch: the shell's
// terminal settings before any tool ran, and the command line that runs the
// tool (under the emulator, where the tools are built for another machine).
struct shell_with_a_level {
    scratch_folder folder;
    interactive_shell shell{(lay_out(standard("tilepatch"), folder.path()), folder.path())};
    std::string before = (shell.run("true"), shell.settings());
    std::string command = [] {
        std::string line;
        for (const std::string& word : tool_command(tool))
            line += word + " ";
        return line;
    }();
};

// What the test does with the job once it is started in the background.
enum class then { kill_it, bring_it_forward_and_press_a_key };

struct shell_case {
    const char* name;
    then step;
    // Before the tool, in the job's subshell: a pause, so that the tool
    // starts while the line editor has the terminal in its own settings, and
    // what else the job sets up (SIGTTOU ignored, say).
    const char* before_the_tool = "";
};

class TilepatchFromAShell : public testing::TestWithParam<shell_case> {};

TEST_P(TilepatchFromAShell, LeavesTheShellsTerminalAsItWas)
{
    SKIP_UNLESS_MET(unless_pseudo_terminals());
    shell_with_a_level s;
    auto& [folder, shell, before, tool_line] = s;
    ASSERT_NE(before, "none");

    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        std::string command = tool_line;
        if (*GetParam().before_the_tool)
            command = std::string("(") + GetParam().before_the_tool + "; exec " + command + ")";
        shell.type(command + "&\n");
        // Let the job start, print its report and reach the terminal while
        // the line editor has it.
        std::this_thread::sleep_for(*GetParam().before_the_tool ? 900ms : 300ms);
        shell.run("true");
        switch (GetParam().step) {
        case then::kill_it:
            // bash's kill also continues a stopped job; `wait` returns at
            // once for a stopped job, so the loop waits for its end.
            shell.run("kill %1; while jobs %1 >/dev/null 2>&1; do sleep 0.05; done");
            break;
        case then::bring_it_forward_and_press_a_key: {
            shell.type("fg\n");
            // Brought forward, the tool waits for its key: no prompt yet.
            const std::string waiting = shell.read_until(std::regex("\\$ "), 500ms);
            EXPECT_EQ(waiting.find("$ "), std::string::npos) << waiting;
            // The key stays queued for the shell: Enter makes an empty
            // command line there, which leaves $? as the tool set it.
            shell.type("\n");
            const std::string out = shell.run("echo \"status=$?\"");
            EXPECT_NE(out.find("status=0"), std::string::npos) << out;
            break;
        }
        }
        EXPECT_EQ(shell.settings(), before);
        const std::string jobs = shell.run("jobs");
        EXPECT_EQ(jobs.find("Stopped"), std::string::npos) << jobs;
        EXPECT_EQ(read_file(folder / "level1.pln"), patched(old_level, tile_source));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, TilepatchFromAShell,
    testing::Values(shell_case{"started_in_background_then_killed", then::kill_it},
                    shell_case{"started_in_background_then_brought_forward",
                               then::bring_it_forward_and_press_a_key},
                    shell_case{"started_under_the_line_editor_then_brought_forward",
                               then::bring_it_forward_and_press_a_key, "sleep 0.5"}),
    row_name());

// Another program stops the waiting tool (SIGSTOP: no handler runs), the
// shell takes the terminal back with its own settings, and the user types
// `fg`: the wait goes on with single keys, so one key ends it unechoed and
// stays queued for the shell.
TEST(TilepatchStoppedFromOutside, FgGivesTheWaitSingleKeysAgain)
{
    SKIP_UNLESS_MET(unless_pseudo_terminals());
    shell_with_a_level s;
    auto& [folder, shell, before, command] = s;
    ASSERT_NE(before, "none");

    const pid_t shell_group = shell.foreground_group();
    shell.type(command + "\n");
    // The line editor sets single keys of its own: the tool's wait is known
    // by its report and by its job holding the terminal.
    const std::string report = shell.read_until(std::regex(tilepatch_report));
    ASSERT_NE(report.find(tilepatch_report), std::string::npos) << report;
    const pid_t job = shell.foreground_group();
    ASSERT_GT(job, 0);
    ASSERT_NE(job, shell_group);
    ASSERT_TRUE(shell.single_keys_within(10s)) << "the tool did not start waiting";
    ASSERT_EQ(kill(-job, SIGSTOP), 0);
    const std::string stopped = shell.read_until(std::regex("Stopped[^]*\\$ $"));
    ASSERT_NE(stopped.find("Stopped"), std::string::npos) << stopped;

    shell.type("fg\n");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (shell.foreground_group() != job && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(shell.foreground_group(), job) << "fg did not bring the job forward";
    EXPECT_TRUE(shell.single_keys_within(5s)) << "fg left the shell's settings on the wait";
    shell.type("x");
    // The key ended the wait and waits, unechoed by the tool, in the
    // shell's line; Ctrl-U takes it off again.
    const std::string after = shell.read_until(std::regex("\\$ x$"), 5s);
    EXPECT_NE(after.find("$ x"), std::string::npos) << after;
    shell.type("\x15");
    const std::string out = shell.run("echo \"status=$?\"");
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_EQ(shell.settings(), before);
    const std::string jobs = shell.run("jobs");
    EXPECT_EQ(jobs.find("Stopped"), std::string::npos) << jobs;
    EXPECT_SAME_BYTES(read_file(folder / "level1.pln"), standard("tilepatch").new_content);
}

// A background job with SIGTTOU ignored can never be stopped for the
// terminal, so it can never be brought to wait properly: the tool ends at
// once after its report and leaves the terminal alone, even while the line
// editor has it.
TEST(TilepatchWithSigttouIgnored, EndsAtOnceAndLeavesTheTerminalAlone)
{
    SKIP_UNLESS_MET(unless_pseudo_terminals());
    shell_with_a_level s;
    auto& [folder, shell, before, command] = s;
    ASSERT_NE(before, "none");

    shell.type("(trap '' TTOU; sleep 0.5; exec " + command + ") &\n");
    std::this_thread::sleep_for(1500ms);
    const std::string jobs = shell.run("jobs");

    EXPECT_EQ(jobs.find("Running"), std::string::npos) << "the tool waits: " << jobs;
    EXPECT_EQ(shell.settings(), before);
    shell.run("kill %1 2>/dev/null; wait");
    EXPECT_SAME_BYTES(read_file(folder / "level1.pln"), standard("tilepatch").new_content);
}

} // namespace
