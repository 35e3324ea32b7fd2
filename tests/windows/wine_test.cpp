// Black-box tests of the Windows executables, run under wine. The
// environment (WINEPREFIX and the like) comes from CTest.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setups.h"
#include "test_support.h"
#include "tilepatch_failures.h"
#include "tool_facts.h"
#include "wine_runner.h"

namespace {

using ::operator<<;

const std::string tilepatch_exe = TILEPATCH_EXE;
const std::string zerofill_exe = ZEROFILL_EXE;
const std::string hold_level_exe = HOLD_LEVEL_EXE;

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

// The executable of a tool.
const std::string& exe_of(const tool_facts& tool)
{
    return &tool == &tilepatch_facts ? tilepatch_exe : zerofill_exe;
}

// What a rewrite must keep of the file it replaces: its privacy, its other
// hard links and the symbolic link that names it.
struct rewrite_case {
    const char* name;
    const standard_scenario& scenario;
    std::size_t old_size = 0; // 0: the scenario's own old content
};

const rewrite_case rewrite_cases[] = {
    {"tilepatch", standard("tilepatch")},
    {"zerofill", standard("zerofill_replacing")},
    // Longer than an image: a rewrite in place must cut the old tail.
    {"tilepatch_6000_byte_level", standard("tilepatch"), 6000},
    {"zerofill_9000_byte_file", standard("zerofill_replacing"), 9000},
};

class WineRewrite : public testing::TestWithParam<rewrite_case> {
protected:
    const standard_scenario& s = GetParam().scenario;
    const bytes old_content =
        GetParam().old_size ? level_of_size(GetParam().old_size) : *s.old_content;
    const bytes new_content = new_content_from(s, old_content);
    scratch_folder folder;

    // Lays out the folder in the setup `where`, and returns the file that
    // holds the target's content.
    fs::path lay_out_in(const setup& where)
    {
        lay_out(s, folder.path());
        write_file(folder / s.target, old_content);
        where.make(folder.path(), s.target);
        return content_path(where, folder.path(), s.target);
    }

    void run()
    {
        const run_result r = run_under_wine(exe_of(s.tool), folder.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
};

// wine keeps a file's DACL as its mode: without "other" bits, there is no
// entry for Everyone.
TEST_P(WineRewrite, APrivateFileStaysPrivate)
{
    const fs::path content = lay_out_in(setup_named("plain"));
    fs::permissions(content, fs::perms::owner_read | fs::perms::owner_write);

    run();

    EXPECT_SAME_BYTES(read_file(content), new_content);
    const mode_t mode = stat_of(content).st_mode & 07777;
    EXPECT_EQ(mode & 0007, 0u) << std::oct << mode;
    EXPECT_EQ(mode & 0600, 0600u);
}

TEST_P(WineRewrite, AHardLinkedFileIsRewrittenInPlace)
{
    const fs::path content = lay_out_in(setup_named("hard_linked"));

    run();

    EXPECT_SAME_BYTES(read_file(content), new_content);
    EXPECT_SAME_BYTES(read_file(folder / second_name(s.target)), new_content);
    EXPECT_EQ(fs::hard_link_count(content), 2u);
}

TEST_P(WineRewrite, ALinkStaysALinkAndItsFileGetsTheContent)
{
    const fs::path content = lay_out_in(setup_named("linked_into_subfolder"));

    run();

    EXPECT_TRUE(fs::is_symlink(folder / s.target));
    EXPECT_EQ(fs::read_symlink(folder / s.target), fs::path("sub") / s.target);
    EXPECT_SAME_BYTES(read_file(content), new_content);
    EXPECT_EQ(names_in(folder / "sub"), std::vector<std::string>{s.target});
}

INSTANTIATE_TEST_SUITE_P(Tools, WineRewrite, testing::ValuesIn(rewrite_cases), row_name());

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

// Around the 260-character limit: a level's final path fits, but a
// temporary name ten characters longer, or a stream's name, does not fit
// in MAX_PATH. Every name the replace builds takes a "\\?\" path, so each
// folder length works: status 0, the new content, no temporary file left,
// and an existing file replaced through a rename (a new file).
class WineLongFolders : public testing::TestWithParam<const char*> {};

TEST_P(WineLongFolders, EveryFolderLengthAroundTheLimitWorks)
{
    const standard_scenario& s = standard(GetParam());
    for (const std::size_t length : {234, 235, 240, 244, 245, 246, 258}) {
        SCOPED_TRACE(length);
        scratch_folder scratch;
        const fs::path folder = folder_of_windows_length(scratch.path(), length);
        lay_out(s, folder);
        const ino_t before = s.old_content ? stat_of(folder / s.target).st_ino : 0;

        const run_result r = run_under_wine(exe_of(s.tool), folder);

        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(said_by(s.tool, r), s.tool.report);
        EXPECT_SAME_BYTES(read_file(folder / s.target), s.new_content);
        EXPECT_EQ(names_in(folder), s.names);
        if (s.old_content) {
            EXPECT_NE(stat_of(folder / s.target).st_ino, before) << "rewritten in place";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WineLongFolders,
                         testing::Values("tilepatch", "zerofill_replacing", "zerofill_creating"),
                         [](const auto& info) { return std::string(info.param); });

// A game that holds its level while a tool runs, in each of the ways a
// game may (hold_level.exe): every move over the level is refused, and the
// level is rewritten in place, the same file (its file index kept), with no
// temporary file left. Where a mapped view also refuses the cut of a longer
// file's tail, the old bytes are put back: the file ends exactly as it was,
// with the failure said.
struct game_hold_case {
    std::string name;
    const standard_scenario& scenario;
    const char* how;          // hold_level.exe's HOW
    std::size_t old_size = 0; // the old file's size, where not the scenario's
    bool succeeds = true;
};

class WineGameHolds : public testing::TestWithParam<game_hold_case> {};

TEST_P(WineGameHolds, RewriteTheHeldLevelInPlaceOrLeaveItWhole)
{
    const game_hold_case& c = GetParam();
    const standard_scenario& s = c.scenario;
    scratch_folder folder;
    lay_out(s, folder.path());
    if (c.old_size != 0)
        write_file(folder / s.target, level_of_size(c.old_size));
    const bytes old_content = read_file(folder / s.target);
    const ino_t before = stat_of(folder / s.target).st_ino;

    run_result r;
    {
        const wine_holder holder(hold_level_exe, folder.path(), {c.how, s.target}, "held");
        ASSERT_TRUE(holder.ready()) << "the holder could not hold the file";
        r = run_under_wine(exe_of(s.tool), folder.path());
    }

    EXPECT_EQ(names_in(folder.path()), s.names) << "a temporary file is left";
    if (c.succeeds) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(said_by(s.tool, r), s.tool.report);
        EXPECT_SAME_BYTES(read_file(folder / s.target), new_content_from(s, old_content));
        EXPECT_EQ(stat_of(folder / s.target).st_ino, before) << "not rewritten in place";
    } else {
        EXPECT_EQ(r.status, s.tool.failure_status);
        EXPECT_EQ(said_by(s.tool, r),
                  std::string("Unable to write ") + s.target + windows_line_end);
        EXPECT_SAME_BYTES(read_file(folder / s.target), old_content);
    }
}

std::vector<game_hold_case> game_hold_cases()
{
    std::vector<game_hold_case> cases;
    static const std::pair<const char*, const char*> tools[] = {
        {"tilepatch", "tilepatch"}, {"zerofill", "zerofill_replacing"}};
    static const char* const hows[] = {"shared_read", "shared_read_write", "fopen",
                                       "mapped",      "view_read",         "view_write"};
    for (const auto& [tool, scenario] : tools)
        for (const char* how : hows)
            cases.push_back({std::string(tool) + "_" + how, standard(scenario), how});
    // A mapped view over files of other sizes: a longer one's tail cannot be cut.
    cases.push_back(
        {"tilepatch_mapped_6000_byte_level", standard("tilepatch"), "mapped", 6000, false});
    cases.push_back(
        {"zerofill_mapped_3000_byte_file", standard("zerofill_replacing"), "mapped", 3000, true});
    cases.push_back(
        {"zerofill_mapped_9000_byte_file", standard("zerofill_replacing"), "mapped", 9000, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Holders, WineGameHolds, testing::ValuesIn(game_hold_cases()), row_name());

// A report that cannot be written (standard output a pipe whose reader has
// gone) is a failure, as on POSIX: the level is written, the status -1.
TEST(WineTilepatch, AReportIntoAPipeWithoutAReaderFails)
{
    scratch_folder folder;
    lay_out(standard("tilepatch"), folder.path());
    run_options gone_reader;
    gone_reader.output = output_to::gone_reader;

    const run_result r = run_under_wine(tilepatch_exe, folder.path(), gone_reader);

    EXPECT_EQ(r.status, tilepatch_facts.failure_status);
    EXPECT_SAME_BYTES(read_file(folder / "level1.pln"), standard("tilepatch").new_content);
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
