// Black-box tests of the Windows executables, run under wine. The
// environment (WINEPREFIX and the like) comes from CTest.

#include <gtest/gtest.h>

#include <unistd.h>

#include "wine_runner.h"

namespace {

const std::string tilepatch_exe = TILEPATCH_EXE;
const std::string zerofill_exe = ZEROFILL_EXE;
// No line end here, as tilepatch prints none, so text mode has nothing to turn into CR LF and the
// same bytes serve for captured output and for the console.
const bytes report = "4096 8x8 tiles written to level1.pln";

TEST(WineZerofill, CreatesABlankImageSilently)
{
    scratch_folder folder;
    // The old file is longer than the 4096-byte image on purpose: overwriting it without cutting
    // it off would leave 4904 old bytes at the end.
    write_file(folder / "empty.til", patterned(9000, 1));

    const run_result result = run_under_wine(zerofill_exe, folder.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(folder / "empty.til"), bytes(4096, '\0'));
    // A single name also shows that the replacement left no temporary file behind.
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

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// failure_case; otherwise a failing case is shown as raw bytes.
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
    // Taken after the set-up and before the run, so the later comparison catches both a leftover
    // temporary file and a level created where none was.
    const std::vector<std::string> names_before = names_in(folder.path());

    const run_result result = run_under_wine(tilepatch_exe, folder.path());

    // tilepatch returns -1, of which the exit status keeps the low eight bits: 0xFF, or 255.
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(names_in(folder.path()), names_before);
    // Without a level file there is nothing to read back; the comparison of names already shows
    // that none was created.
    if (GetParam().level_size) {
        EXPECT_EQ(read_file(folder / "level1.pln"), level);
    }
}

// Each row breaks one condition and keeps the rest valid. The short files miss their limit by one
// byte: 4095 of 4096, and 2559 of 2496 + 64 = 2560. The read-only row expects the same text as a
// missing level, since load_image and save_level share that message. The row names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WineTilepatchFailures,
    testing::Values(
        failure_case{"level_missing", 0, 4096, "Unable to open level1.pln\r\n"},
        failure_case{"tiles_missing", 4096, 0, "Unable to open tiles.pln\r\n"},
        failure_case{"level_short", 4095, 4096, "level1.pln is shorter than 4096 bytes\r\n"},
        failure_case{"tiles_short", 4096, 2559, "tiles.pln is shorter than 2560 bytes\r\n"},
        failure_case{"level_read_only", 4096, 4096, "Unable to open level1.pln\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WineTilepatchAtAConsole, WaitsForOneKey)
{
    scratch_folder folder;
    write_file(folder / "level1.pln", patterned(4096, 0));
    write_file(folder / "tiles.pln", patterned(4096, 128));

    wine_console console(tilepatch_exe, folder.path());
    EXPECT_TRUE(console.shows(report, std::chrono::seconds(30)));

    // Still waiting a second later.
    sleep(1);
    // Must come before the key is typed: a program that never waited would also end with 0 and
    // pass the last check.
    EXPECT_TRUE(console.running()) << "ended without a key";
    console.type("x");
    EXPECT_EQ(console.wait_for_end(std::chrono::seconds(10)), 0) << "a key did not end the wait";
}

} // namespace
