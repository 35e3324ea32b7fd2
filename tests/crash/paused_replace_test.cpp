// The replace stopped at a chosen call by a preloaded shim (pause_shim.cpp),
// not a tracer, so that signals reach the tool as they do in a plain run:
// the temporary file of an existing file is private while it is written,
// an ending signal just before the rename removes the written and closed
// temporary file, and a second Ctrl-C or kill that lands while the first
// one's handler removes the temporary file does not end the tool before the
// removal.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "built_tools.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

// A tool run in `folder` with the shim preloaded, stopping at `calls`.
class paused_tool {
public:
    paused_tool(const std::string& tool, const fs::path& folder, const std::string& calls)
    {
        int told[2];
        int go[2];
        if (pipe(told) != 0 || pipe(go) != 0)
            fail_with_errno("pipe");
        // A write to a tool that has ended must fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
        child_ = fork();
        if (child_ < 0)
            fail_with_errno("fork");
        if (child_ == 0) {
            close(told[0]);
            close(go[1]);
            const int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || chdir(folder.c_str()) != 0)
                _exit(126);
            setenv("LD_PRELOAD", PAUSE_SHIM_PATH, 1);
            // A sanitized tool accepts a library loaded before its runtime.
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            setenv("TILETOOLS_PAUSE_AT", calls.c_str(), 1);
            setenv("TILETOOLS_PAUSE_TOLD", std::to_string(told[1]).c_str(), 1);
            setenv("TILETOOLS_PAUSE_GO", std::to_string(go[0]).c_str(), 1);
            signal(SIGPIPE, SIG_DFL);
            execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(told[1]);
        close(go[0]);
        told_ = told[0];
        go_ = go[1];
    }
    ~paused_tool()
    {
        if (child_ > 0 && status_ < 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(told_);
        close(go_);
    }
    paused_tool(const paused_tool&) = delete;
    paused_tool& operator=(const paused_tool&) = delete;

    // The call the tool stops at next, or "" where it ends first.
    std::string next_stop()
    {
        std::string line;
        char c = 0;
        while (readable_within(told_, std::chrono::seconds(20)) && read(told_, &c, 1) == 1
               && c != '\n')
            line += c;
        return line;
    }
    void go_on() { (void)!write(go_, "g", 1); }
    void send(int signal_number) { kill(child_, signal_number); }
    // Lets the tool go on through every later stop, and returns its status
    // (128 + the signal that ended it).
    int finish()
    {
        while (waitpid(child_, &status_, WNOHANG) == 0) {
            go_on();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    pid_t child_ = -1;
    int told_ = -1;
    int go_ = -1;
    int status_ = -1;
};

// The hidden temporary file in `folder`, or "" where there is none.
fs::path temporary_in(const fs::path& folder)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind('.', 0) == 0)
            return entry.path();
    return "";
}

// The scenario's folder after a run that a signal ended before the rename:
// its files as they were, the old target among them (or none, where it was
// missing), and no temporary file.
void expect_the_old_file_alone(const standard_scenario& s, const fs::path& folder)
{
    EXPECT_EQ(names_in(folder), s.old_content ? s.names : std::vector<std::string>{})
        << "a temporary file is left";
    EXPECT_SAME_BYTES(s.old_content ? std::optional<bytes>(read_file(folder / s.target))
                                    : std::nullopt,
                      s.old_content);
}

class PrivateTemporaryFiles : public testing::TestWithParam<const char*> {};

// While a private (0600) file's new content is written, no other user can
// read it from the temporary file, whatever the umask.
TEST_P(PrivateTemporaryFiles, ShowTheNewBytesToNoOneElse)
{
    const standard_scenario& s = standard(GetParam());
    scratch_folder folder;
    lay_out(s, folder.path());
    fs::permissions(folder / s.target, static_cast<fs::perms>(0600));
    const mode_t previous_umask = umask(022);
    paused_tool tool(built(s.tool), folder.path(), "pwrite");
    umask(previous_umask);

    ASSERT_EQ(tool.next_stop(), "pwrite");
    const fs::path temporary = temporary_in(folder.path());
    ASSERT_FALSE(temporary.empty()) << "no temporary file while the new bytes are written";
    EXPECT_EQ(stat_of(temporary).st_mode & 07777, 0600u) << temporary;
    EXPECT_EQ(tool.finish(), 0);

    EXPECT_SAME_BYTES(read_file(folder / s.target), s.new_content);
    EXPECT_EQ(stat_of(folder / s.target).st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(folder.path()), s.names);
}

INSTANTIATE_TEST_SUITE_P(Tools, PrivateTemporaryFiles,
                         testing::Values("tilepatch", "zerofill_replacing"),
                         [](const auto& info) { return std::string(info.param); });

// Ctrl-C, a hang-up or kill's SIGTERM once the temporary file is written,
// flushed and closed, just before its rename: the handler removes it, and
// the old file (or none, where it was missing) stays.
struct signal_before_rename_case {
    std::string name;
    const char* scenario;
    int signal_number;
};

std::vector<signal_before_rename_case> signal_before_rename_cases()
{
    std::vector<signal_before_rename_case> cases;
    for (const standard_scenario& s : standard_scenarios())
        for (const auto& [signal_name, signal_number] :
             std::initializer_list<std::pair<const char*, int>>{
                 {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}})
            cases.push_back({std::string(s.name) + "_" + signal_name, s.name, signal_number});
    return cases;
}

class SignalsBeforeTheRename : public testing::TestWithParam<signal_before_rename_case> {};

TEST_P(SignalsBeforeTheRename, RemoveTheClosedTemporaryFile)
{
    const signal_before_rename_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    scratch_folder folder;
    lay_out(s, folder.path());
    paused_tool tool(built(s.tool), folder.path(), "rename");

    ASSERT_EQ(tool.next_stop(), "rename");
    ASSERT_FALSE(temporary_in(folder.path()).empty()) << "no temporary file before the rename";
    tool.send(c.signal_number);

    EXPECT_EQ(tool.finish(), 128 + c.signal_number);
    expect_the_old_file_alone(s, folder.path());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsBeforeTheRename,
                         testing::ValuesIn(signal_before_rename_cases()), row_name());

// A first ending signal while the temporary file is flushed, and a second
// one while the first one's handler is about to remove it.
struct second_signal_case {
    const char* name;
    const char* scenario;
    int first;
    int second;
};

class SecondSignals : public testing::TestWithParam<second_signal_case> {};

TEST_P(SecondSignals, WaitForTheFirstOnesRemoval)
{
    const second_signal_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    scratch_folder folder;
    lay_out(s, folder.path());
    paused_tool tool(built(s.tool), folder.path(), "fsync,unlink");

    ASSERT_EQ(tool.next_stop(), "fsync");
    tool.send(c.first);
    ASSERT_EQ(tool.next_stop(), "unlink") << "the signal's handler removes nothing";
    tool.send(c.second);
    // Time for the second signal to end the tool, where it is not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int status = tool.finish();

    EXPECT_EQ(status, 128 + c.first);
    expect_the_old_file_alone(s, folder.path());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SecondSignals,
    testing::Values(second_signal_case{"tilepatch_two_interrupts", "tilepatch", SIGINT, SIGINT},
                    second_signal_case{"tilepatch_interrupt_then_term", "tilepatch", SIGINT,
                                       SIGTERM},
                    second_signal_case{"zerofill_creating_two_terms", "zerofill_creating",
                                       SIGTERM, SIGTERM},
                    second_signal_case{"zerofill_replacing_hang_up_then_interrupt",
                                       "zerofill_replacing", SIGHUP, SIGINT}),
    row_name());

} // namespace
