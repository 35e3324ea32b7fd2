// Black-box tests of the Windows executables, run under wine. The
// environment (WINEPREFIX and the like) comes from CTest.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <regex>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_runner.h"

namespace {

// A throwaway prefix of the build's own, made by CTest before these tests.
const bool wine_environment = [] {
    setenv("WINEPREFIX", WINE_PREFIX, 1);
    setenv("WINEARCH", "win32", 1);
    setenv("WINEDEBUG", "-all", 1);
    return true;
}();

const std::string tilepatch_exe = TILEPATCH_EXE;
const std::string zerofill_exe = ZEROFILL_EXE;
const bytes report = "4096 8x8 tiles written to level1.pln";

run_result run_under_wine(const std::string& exe, const fs::path& folder)
{
    return run_tool(std::vector<std::string>{"wine", exe}, folder);
}

TEST(WineZerofill, CreatesABlankImageSilently)
{
    scratch_folder folder;
    write_file(folder / "empty.til", patterned(9000, 1));

    const run_result result = run_under_wine(zerofill_exe, folder.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(folder / "empty.til"), bytes(4096, '\0'));
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"empty.til"});
}

TEST(WineTilepatch, PatchesTheBlockAndReports)
{
    scratch_folder folder;
    const bytes level = patterned(4096, 0);
    const bytes tiles = patterned(4096, 128);
    write_file(folder / "level1.pln", level);
    write_file(folder / "tiles.pln", tiles);

    const run_result result = run_under_wine(tilepatch_exe, folder.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, report);
    EXPECT_EQ(read_file(folder / "level1.pln"), patched(level, tiles));
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"level1.pln", "tiles.pln"}));
}

struct failure_case {
    const char* name;
    std::size_t level_size; // 0: no level file
    std::size_t tiles_size; // 0: no tile source
    const char* out;        // Windows text mode ends lines with CR LF
    bool level_read_only = false;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class WineTilepatchFailures : public testing::TestWithParam<failure_case> {};

TEST_P(WineTilepatchFailures, ReportsAndChangesNothing)
{
    scratch_folder folder;
    const bytes level = patterned(GetParam().level_size, 0);
    if (GetParam().level_size)
        write_file(folder / "level1.pln", level);
    // wine shows a file without write rights as read-only.
    if (GetParam().level_read_only)
        fs::permissions(folder / "level1.pln", fs::perms::owner_read | fs::perms::group_read);
    if (GetParam().tiles_size)
        write_file(folder / "tiles.pln", patterned(GetParam().tiles_size, 128));
    const std::vector<std::string> names_before = names_in(folder.path());

    const run_result result = run_under_wine(tilepatch_exe, folder.path());

    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(names_in(folder.path()), names_before);
    if (GetParam().level_size) {
        EXPECT_EQ(read_file(folder / "level1.pln"), level);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WineTilepatchFailures,
    testing::Values(
        failure_case{"level_missing", 0, 4096, "Unable to open level1.pln\r\n"},
        failure_case{"tiles_missing", 4096, 0, "Unable to open tiles.pln\r\n"},
        failure_case{"level_short", 4095, 4096, "level1.pln is shorter than 4096 bytes\r\n"},
        failure_case{"tiles_short", 4096, 2559, "tiles.pln is shorter than 2560 bytes\r\n"},
        failure_case{"level_read_only", 4096, 4096, "Unable to open level1.pln\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// What wine's console shows, without its cursor and erase sequences and
// without the blanks it draws as cursor moves.
std::string visible_text(const std::string& screen)
{
    static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]|[ \r\n]");
    return std::regex_replace(screen, control, "");
}

TEST(WineTilepatchAtAConsole, WaitsForOneKey)
{
    scratch_folder folder;
    write_file(folder / "level1.pln", patterned(4096, 0));
    write_file(folder / "tiles.pln", patterned(4096, 128));

    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        if (chdir(folder.path().c_str()) == 0)
            execlp("wine", "wine", tilepatch_exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    std::string screen;
    const std::string wanted = visible_text(report);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[512];
    while (visible_text(screen).find(wanted) == std::string::npos
           && std::chrono::steady_clock::now() < deadline) {
        if (!readable_within(master, std::chrono::milliseconds(100)))
            continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(visible_text(screen).find(wanted), std::string::npos) << screen;

    // Still waiting a second later.
    sleep(1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "ended without a key";

    ASSERT_EQ(write(master, "x", 1), 1);
    const auto end_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0
           && std::chrono::steady_clock::now() < end_deadline) {
        // Keep the terminal drained so that the console never blocks on
        // output. Once the tool has let go of it, reads fail at once.
        if (!readable_within(master, std::chrono::milliseconds(50))
            || read(master, buffer, sizeof buffer) <= 0)
            usleep(10000);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "a key did not end the wait";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(master);
}

} // namespace
