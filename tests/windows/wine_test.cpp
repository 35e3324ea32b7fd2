// Black-box tests of the Windows executables, run under wine. The
// environment (WINEPREFIX and the like) comes from CTest.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tool_facts.h"
#include "wine_runner.h"

namespace {

const std::string tilepatch_exe = TILEPATCH_EXE;
const std::string zerofill_exe = ZEROFILL_EXE;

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
    write_file(folder / "level1.pln", level);
    write_file(folder / "tiles.pln", tile_source);

    const run_result result = run_under_wine(tilepatch_exe, folder.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tilepatch_report);
    EXPECT_EQ(read_file(folder / "level1.pln"), patched(level, tile_source));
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

// What a rewrite must keep of the file it replaces: its privacy, its other
// hard links and the symbolic link that names it.
struct replacing_tool {
    const char* name;
    std::string exe;
    const char* target;
    bytes old_content;
    bytes new_content;
};

void PrintTo(const replacing_tool& t, std::ostream* os) { *os << t.name; }

const replacing_tool replacing_tools[] = {
    {"tilepatch", tilepatch_exe, "level1.pln", old_level, patched(old_level, tile_source)},
    {"zerofill", zerofill_exe, "empty.til", old_blank, blank},
    // Longer than an image: a rewrite in place must cut the old tail.
    {"tilepatch_6000_byte_level", tilepatch_exe, "level1.pln", patterned(6000, 0),
     patched(patterned(6000, 0), tile_source)},
    {"zerofill_9000_byte_file", zerofill_exe, "empty.til", patterned(9000, 1), blank},
};

class WineRewrite : public testing::TestWithParam<replacing_tool> {};

// Lays out `folder` for `t` with the target's old content at `where`.
void lay_out(const replacing_tool& t, const fs::path& folder, const fs::path& where)
{
    write_file(where, t.old_content);
    write_file(folder / "tiles.pln", tile_source);
}

run_result run_in(const replacing_tool& t, const fs::path& folder)
{
    const run_result r = run_under_wine(t.exe, folder);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
}

// wine keeps a file's DACL as its mode: without "other" bits, there is no
// entry for Everyone.
TEST_P(WineRewrite, APrivateFileStaysPrivate)
{
    const replacing_tool& t = GetParam();
    scratch_folder folder;
    lay_out(t, folder.path(), folder / t.target);
    fs::permissions(folder / t.target, fs::perms::owner_read | fs::perms::owner_write);

    run_in(t, folder.path());

    EXPECT_EQ(read_file(folder / t.target), t.new_content);
    const mode_t mode = stat_of(folder / t.target).st_mode & 07777;
    EXPECT_EQ(mode & 0007, 0u) << std::oct << mode;
    EXPECT_EQ(mode & 0600, 0600u);
}

TEST_P(WineRewrite, AHardLinkedFileIsRewrittenInPlace)
{
    const replacing_tool& t = GetParam();
    scratch_folder folder;
    lay_out(t, folder.path(), folder / t.target);
    fs::create_hard_link(folder / t.target, folder / "other-name");

    run_in(t, folder.path());

    EXPECT_EQ(read_file(folder / t.target), t.new_content);
    EXPECT_EQ(read_file(folder / "other-name"), t.new_content);
    EXPECT_EQ(fs::hard_link_count(folder / t.target), 2u);
}

TEST_P(WineRewrite, ALinkStaysALinkAndItsFileGetsTheContent)
{
    const replacing_tool& t = GetParam();
    scratch_folder folder;
    fs::create_directory(folder / "sub");
    lay_out(t, folder.path(), folder / "sub" / "real");
    fs::create_symlink(fs::path("sub") / "real", folder / t.target);

    run_in(t, folder.path());

    EXPECT_TRUE(fs::is_symlink(folder / t.target));
    EXPECT_EQ(fs::read_symlink(folder / t.target), fs::path("sub") / "real");
    EXPECT_EQ(read_file(folder / "sub" / "real"), t.new_content);
    EXPECT_EQ(names_in(folder / "sub"), std::vector<std::string>{"real"});
}

INSTANTIATE_TEST_SUITE_P(Tools, WineRewrite, testing::ValuesIn(replacing_tools),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WineTilepatchAtAConsole, WaitsForOneKey)
{
    scratch_folder folder;
    lay_out(standard("tilepatch"), folder.path());

    wine_console console(tilepatch_exe, folder.path());
    EXPECT_TRUE(console.shows(tilepatch_report, std::chrono::seconds(30)));

    // Still waiting a second later.
    sleep(1);
    EXPECT_TRUE(console.running()) << "ended without a key";
    console.type("x");
    EXPECT_EQ(console.wait_for_end(std::chrono::seconds(10)), 0) << "a key did not end the wait";
}

} // namespace
