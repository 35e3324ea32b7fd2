// Black-box tests of the Windows executables, run under wine. The
// environment (WINEPREFIX and the like) comes from CTest.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "tilepatch_failures.h"
#include "tool_facts.h"
#include "wine_runner.h"

namespace {

using ::operator<<;

const std::string tilepatch_exe = TILEPATCH_EXE;
const std::string zerofill_exe = ZEROFILL_EXE;

TEST(WineZerofill, CreatesABlankImageSilently)
{
    scratch_folder folder;
    write_file(folder / "empty.til", patterned(9000, 1));

    const run_result result = run_under_wine(zerofill_exe, folder.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(folder / "empty.til"), blank);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"empty.til"});
}

TEST(WineTilepatch, PatchesTheBlockAndReports)
{
    scratch_folder folder;
    const bytes level = old_level;
    write_file(folder / "level1.pln", level);
    write_file(folder / "tiles.pln", tile_source);

    const run_result result = run_under_wine(tilepatch_exe, folder.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tilepatch_report);
    EXPECT_EQ(read_file(folder / "level1.pln"), patched(level, tile_source));
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"level1.pln", "tiles.pln"}));
}

class WineTilepatchFailures : public testing::TestWithParam<tilepatch_failure> {};

TEST_P(WineTilepatchFailures, ReportsAndChangesNothing)
{
    const tilepatch_failure& c = GetParam();
    scratch_folder folder;
    const fs::path level_path = folder / "level1.pln";
    lay_out(c, folder.path());
    const bytes level = fs::is_regular_file(level_path) ? read_file(level_path) : "";
    const std::vector<std::string> names_before = names_in(folder.path());

    const run_result result = run_under_wine(tilepatch_exe, folder.path());

    EXPECT_EQ(result.status, tilepatch_facts.failure_status);
    EXPECT_EQ(result.out, (c.windows_message ? c.windows_message : c.message) + windows_line_end);
    EXPECT_EQ(names_in(folder.path()), names_before);
    if (fs::is_regular_file(level_path)) {
        EXPECT_SAME_BYTES(read_file(level_path), level);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WineTilepatchFailures, testing::ValuesIn(tilepatch_failures()),
                         row_name());

// What a rewrite must keep of the file it replaces: its privacy, its other
// hard links and the symbolic link that names it.
struct replacing_tool {
    const char* name;
    std::string exe;
    const char* target;
    bytes old_content;
    bytes new_content;
};

const replacing_tool replacing_tools[] = {
    {"tilepatch", tilepatch_exe, "level1.pln", old_level, patched(old_level, tile_source)},
    {"zerofill", zerofill_exe, "empty.til", old_blank, blank},
    // Longer than an image: a rewrite in place must cut the old tail.
    {"tilepatch_6000_byte_level", tilepatch_exe, "level1.pln", level_of_size(6000),
     patched(level_of_size(6000), tile_source)},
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
                         row_name());

// A folder whose Windows path ("Z:" and the Unix path, under wine) is
// `length` characters long, made of ordinary folder names below `base`.
fs::path folder_of_windows_length(const fs::path& base, std::size_t length)
{
    fs::path folder = base;
    const auto windows_length = [&] { return 2 + folder.string().size(); };
    while (windows_length() + 1 + 12 < length)
        folder /= "game_folder";
    folder /= std::string(length - windows_length() - 1, 'd');
    fs::create_directories(folder);
    return folder;
}

// Near the 260-character limit, the level's own path fits but a temporary
// name ten characters longer does not: the level is rewritten in place,
// where a rename cannot be had, as on POSIX.
TEST(WineRewriteNearTheLimit, ALevelWhoseTemporaryNameCannotFitIsRewrittenInPlace)
{
    scratch_folder scratch;
    const fs::path folder = folder_of_windows_length(scratch.path(), 240);
    lay_out(standard("tilepatch"), folder);
    const ino_t before = stat_of(folder / "level1.pln").st_ino;

    const run_result result = run_under_wine(tilepatch_exe, folder);

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, tilepatch_report);
    EXPECT_SAME_BYTES(read_file(folder / "level1.pln"), standard("tilepatch").new_content);
    EXPECT_EQ(names_in(folder), standard("tilepatch").names);
    EXPECT_EQ(stat_of(folder / "level1.pln").st_ino, before) << "renamed, not in place";
}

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
