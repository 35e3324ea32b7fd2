// Black-box tests of tilepatch: each case runs the built tool in a fresh
// folder and checks its whole output, its status and every file it leaves.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "requirements.h"
#include "test_support.h"
#include "tilepatch_failures.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

const std::string tool = TILEPATCH_PATH;
// A longer level is cut to this length by a successful run. Inputs of other sizes in the cases
// below are chosen around it.
constexpr std::size_t image_size = 4096;

struct size_case {
    const char* name;
    std::size_t level_size;
    std::size_t tiles_size;
};

class TilepatchSizes : public testing::TestWithParam<size_case> {};

// The expected level is worked out from the bytes held in memory, never from the folder, so a run
// that damaged either input cannot also change what it is compared with.
TEST_P(TilepatchSizes, PatchesTheBlockAndReports)
{
    scratch_folder folder;
    const bytes level = level_of_size(GetParam().level_size);
    const bytes tiles = tiles_of_size(GetParam().tiles_size);
    write_file(folder / "level1.pln", level);
    write_file(folder / "tiles.pln", tiles);

    const run_result first = run_tool(tool, folder.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, tilepatch_report);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(read_file(folder / "level1.pln"), patched(level, tiles));
    EXPECT_EQ(read_file(folder / "tiles.pln"), tiles);
    // Vectors compare in order, so the expected names must be listed in the order names_in gives
    // them. The exact match also catches a temporary file left behind.
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"level1.pln", "tiles.pln"}));

    // A second run with the same tile source changes nothing more.
    const run_result second = run_tool(tool, folder.path());
    // The second run starts from the level the first one wrote, so the 6000-byte case now begins
    // with a level already cut. The result must still match the one computed from the first
    // inputs.
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(read_file(folder / "level1.pln"), patched(level, tiles));
}

// The two lengths vary one at a time around 4096: a 6000-byte level has to lose its last 1904
// bytes, while a tile source of 9000 or 2560 bytes must be accepted and stay as it is.
INSTANTIATE_TEST_SUITE_P(Inputs, TilepatchSizes,
                         testing::Values(size_case{"both_whole_images", 4096, 4096},
                                         size_case{"level_longer_is_cut_to_one_image", 6000, 4096},
                                         size_case{"tiles_longer_only_first_image_read", 4096,
                                                   9000},
                                         size_case{"tiles_just_long_enough", 4096, 2560}),
                         row_name());

class TilepatchFailures : public testing::TestWithParam<tilepatch_failure> {};

// Run as a user whom the file modes bind, for the read-only level.
TEST_P(TilepatchFailures, ReportsAndChangesNothing)
{
    scratch_folder folder;
    const fs::path level_path = folder / "level1.pln";
    lay_out(GetParam(), folder.path());
    hand_to_unprivileged(folder.path());
    // Some failures may leave no regular file under this name, and reading it would then fail. The
    // empty value still serves: if the run put a file with content there, the same test after the
    // run would be true and the comparison with empty bytes would fail.
    const bytes level = fs::is_regular_file(level_path) ? read_file(level_path) : "";
    const std::vector<std::string> names_before = names_in(folder.path());
    run_options as_user;
    as_user.unprivileged = true;

    const run_result result = run_tool(tool, folder.path(), as_user);

    EXPECT_EQ(result.status, tilepatch_facts.failure_status);
    // The failure is reported on standard output, and standard error stays empty. The message in
    // the row has no line end, so it is added here.
    EXPECT_EQ(result.out, GetParam().message + posix_line_end);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(names_in(folder.path()), names_before);
    if (fs::is_regular_file(level_path)) {
        EXPECT_SAME_BYTES(read_file(level_path), level);
    }
}

// ValuesIn copies the rows, so the container returned by the call need not outlive this line. A
// row added to tilepatch_failures() becomes a test here without further change.
INSTANTIATE_TEST_SUITE_P(Cases, TilepatchFailures, testing::ValuesIn(tilepatch_failures()),
                         row_name());

// A folder with both inputs in place, for the cases below.
struct patch_folder {
    // Members are initialised in the order they are declared, and later ones use earlier ones:
    // level needs folder, and new_level needs old_level and tiles. Reordering them would read
    // members not yet built.
    scratch_folder folder;
    fs::path level = folder / "level1.pln";
    // The leading :: is needed because the member hides the constant of the same name; without it
    // the member would be initialised from itself.
    bytes old_level = ::old_level;
    bytes tiles = tile_source;
    bytes new_level = patched(old_level, tiles);

    patch_folder()
    {
        write_file(level, old_level);
        write_file(folder / "tiles.pln", tiles);
    }
};

TEST(TilepatchWrite, FailedWriteKeepsTheOldLevelAndLeavesNoTemporaryFile)
{
    patch_folder f;
    run_options small_files;
    // The limit is below the 4096 bytes of the new image, so the write cannot finish, and the old
    // level must still be whole afterwards.
    small_files.file_size_limit = 1000;

    const run_result result = run_tool(tool, f.folder.path(), small_files);

    EXPECT_EQ(result.status, tilepatch_facts.failure_status);
    EXPECT_EQ(result.out, "Unable to write level1.pln\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(f.level), f.old_level);
    EXPECT_EQ(names_in(f.folder.path()), (std::vector<std::string>{"level1.pln", "tiles.pln"}));
}

TEST(TilepatchWrite, ReplacesTheFileThroughANewInodeAndKeepsItsMode)
{
    patch_folder f;
    // This is mode 0642, a mix that a newly created file is unlikely to have by chance: the usual
    // umask of 022 would clear the write bit for others. An equal mode afterwards therefore shows
    // that it was carried over.
    fs::permissions(f.level,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                        | fs::perms::others_write);
    const struct stat before = stat_of(f.level);

    ASSERT_EQ(run_tool(tool, f.folder.path()).status, 0);

    const struct stat after = stat_of(f.level);
    EXPECT_EQ(read_file(f.level), f.new_level);
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number. An equal number would mean the level was rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST(TilepatchWrite, KeepsAnotherUsersOwnership)
{
    SKIP_UNLESS_MET(unless_root("giving a file away"));
    patch_folder f;
    ASSERT_EQ(chown(f.level.c_str(), unprivileged_id, unprivileged_id), 0);

    ASSERT_EQ(run_tool(tool, f.folder.path()).status, 0);

    const struct stat after = stat_of(f.level);
    EXPECT_EQ(read_file(f.level), f.new_level);
    EXPECT_EQ(after.st_uid, unprivileged_id);
    EXPECT_EQ(after.st_gid, unprivileged_id);
}

// The file at the end of a chain of links is replaced whole, in its own
// folder, and every link stays as it was.
TEST(TilepatchWrite, ASymbolicLinkStaysALinkAndItsTargetIsReplaced)
{
    patch_folder f;
    fs::create_directories(f.folder / "store" / "deep");
    fs::rename(f.level, f.folder / "store" / "deep" / "real.pln");
    // A relative link is resolved from the folder that holds it, so this one, inside store, leads
    // to store/deep/real.pln. The chain is level1.pln to store/hop.pln to store/deep/real.pln.
    fs::create_symlink("deep/real.pln", f.folder / "store" / "hop.pln");
    fs::create_symlink("store/hop.pln", f.level);
    const struct stat before = stat_of(f.folder / "store" / "deep" / "real.pln");

    ASSERT_EQ(run_tool(tool, f.folder.path()).status, 0);

    EXPECT_EQ(fs::read_symlink(f.level), "store/hop.pln");
    EXPECT_EQ(fs::read_symlink(f.folder / "store" / "hop.pln"), "deep/real.pln");
    EXPECT_EQ(read_file(f.folder / "store" / "deep" / "real.pln"), f.new_level);
    EXPECT_NE(stat_of(f.folder / "store" / "deep" / "real.pln").st_ino, before.st_ino);
    // A temporary file could be left beside the real file or beside the first link, so both
    // folders are listed.
    EXPECT_EQ(names_in(f.folder / "store" / "deep"), std::vector<std::string>{"real.pln"});
    EXPECT_EQ(names_in(f.folder.path()),
              (std::vector<std::string>{"level1.pln", "store", "tiles.pln"}));
}

// Rewritten in place: a level longer than 4096 bytes loses its tail there.
TEST(TilepatchWrite, AHardLinkedLevelStaysOneFile)
{
    // The sizes cover no cut at all, then tails of 904 and 1904 bytes. Each size gets a folder of
    // its own, so no run sees the level or the second name left by the one before.
    for (const std::size_t size : {image_size, std::size_t{5000}, std::size_t{6000}}) {
        SCOPED_TRACE(size);
        patch_folder f;
        write_file(f.level, level_of_size(size));
        fs::create_hard_link(f.level, f.folder / "copy.pln");

        ASSERT_EQ(run_tool(tool, f.folder.path()).status, 0);

        // f.new_level was computed from the level the constructor wrote, which has been
        // overwritten here, so the expected bytes are worked out again for this size.
        const bytes new_level = patched(level_of_size(size), f.tiles);
        EXPECT_SAME_BYTES(read_file(f.level), new_level);
        EXPECT_SAME_BYTES(read_file(f.folder / "copy.pln"), new_level);
        // Replacing the file by a rename would have left copy.pln on the old inode with the old
        // bytes. The shared inode shows that both names still lead to one file.
        EXPECT_EQ(stat_of(f.level).st_ino, stat_of(f.folder / "copy.pln").st_ino);
    }
}

TEST(TilepatchWrite, ALinkedTileSourceThatIsTheLevelItself)
{
    patch_folder f;
    fs::remove(f.folder / "tiles.pln");
    fs::create_symlink("level1.pln", f.folder / "tiles.pln");

    ASSERT_EQ(run_tool(tool, f.folder.path()).status, 0);

    // Both inputs are one file, so the expected block comes from the level as it was before the
    // run. The tiles must be read before anything is written over them.
    EXPECT_EQ(read_file(f.level), patched(f.old_level, f.old_level));
}

// The cases below need a user whom file modes bind: the tests drop to one
// when they run as root.
class TilepatchUnprivileged : public testing::Test {
protected:
    run_options as_user;
    patch_folder f;

    void SetUp() override
    {
        SKIP_UNLESS_MET(unless_real_file_modes());
        as_user.unprivileged = true;
        // The folder and its files were made by the test's own user when f was built, so they are
        // handed over here, before each test changes modes or owners. Tests that give the level
        // away must do so after this step.
        hand_to_unprivileged(f.folder.path());
    }
};

TEST_F(TilepatchUnprivileged, AReadOnlyFolderWithAWritableLevelIsRewrittenInPlace)
{
    const struct stat before = stat_of(f.level);
    // Without write permission on the folder no new file can be made or renamed in it, which
    // leaves rewriting the level itself. The unchanged inode below confirms that path.
    fs::permissions(f.folder.path(), fs::perms::owner_read | fs::perms::owner_exec);

    const run_result result = run_tool(tool, f.folder.path(), as_user);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tilepatch_report);
    EXPECT_EQ(read_file(f.level), f.new_level);
    EXPECT_EQ(stat_of(f.level).st_ino, before.st_ino);
}

// A drop box: the folder can be written and searched but not listed, so it
// cannot be opened to flush the rename; its file system is flushed instead.
TEST_F(TilepatchUnprivileged, AFolderThatCanBeWrittenButNotReadStillWorks)
{
    make_drop_box(f.folder.path());

    const run_result result = run_tool(tool, f.folder.path(), as_user);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tilepatch_report);
    EXPECT_EQ(read_file(f.level), f.new_level);
    // Listed by the test, which may be the folder's owner and no root.
    fs::permissions(f.folder.path(), fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(names_in(f.folder.path()), (std::vector<std::string>{"level1.pln", "tiles.pln"}));
}

TEST_F(TilepatchUnprivileged, AnUnreadableTileSourceIsRefused)
{
    // The run's user owns this file, but a mode with no bits set refuses even its owner.
    fs::permissions(f.folder / "tiles.pln", fs::perms::none);

    const run_result result = run_tool(tool, f.folder.path(), as_user);

    EXPECT_EQ(result.status, tilepatch_facts.failure_status);
    EXPECT_EQ(result.out, "Unable to open tiles.pln\n");
    EXPECT_EQ(read_file(f.level), f.old_level);
}

struct ownership_case {
    const char* name;
    unsigned uid;
    unsigned gid;
};

class TilepatchOwnership : public TilepatchUnprivileged,
                           public testing::WithParamInterface<ownership_case> {};

// The user may write the level but could not give a new file its owner or
// group, so the level is rewritten in place and keeps both.
TEST_P(TilepatchOwnership, AnOwnerOrGroupTheUserCannotGiveIsKept)
{
    SKIP_UNLESS_MET(unless_root("giving the level away"));
    ASSERT_EQ(chown(f.level.c_str(), GetParam().uid, GetParam().gid), 0);
    // Mode 0666 lets the user write the level even when someone else owns it. The folder stays the
    // user's, so a new file could be made there, but not with the level's owner and group.
    fs::permissions(f.level,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                        | fs::perms::group_write | fs::perms::others_read
                        | fs::perms::others_write);
    const struct stat before = stat_of(f.level);

    const run_result result = run_tool(tool, f.folder.path(), as_user);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tilepatch_report);
    const struct stat after = stat_of(f.level);
    EXPECT_EQ(read_file(f.level), f.new_level);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, GetParam().uid);
    EXPECT_EQ(after.st_gid, GetParam().gid);
    EXPECT_EQ(names_in(f.folder.path()), (std::vector<std::string>{"level1.pln", "tiles.pln"}));
}

// In the first row the user still owns the level and only the group is foreign; in the second both
// are, and the write bit for others is what lets the run in.
INSTANTIATE_TEST_SUITE_P(Owners, TilepatchOwnership,
                         testing::Values(ownership_case{"another_group", unprivileged_id, 0},
                                         ownership_case{"another_owner", 0, 0}),
                         row_name());

// In a rootless container the level's owner may be one that the user
// namespace cannot map: the file is writable, but no new file can be given
// that owner, so it is rewritten in place and keeps it.
TEST(TilepatchHostile, AnOwnerThatAUserNamespaceCannotMapIsKept)
{
    SKIP_UNLESS_MET(unless_root("giving the level to an unmapped owner"));
    patch_folder f;
    // With --map-root-user only the caller's own id is mapped into the namespace, and the caller
    // is root here, so an id such as 4321 has no mapping there.
    constexpr unsigned unmapped = 4321;
    ASSERT_EQ(chown(f.level.c_str(), unmapped, unmapped), 0);
    // This comes to 0666. Root inside the namespace has no special rights over a file whose owner
    // is unmapped, so the run depends on the write bit for others.
    fs::permissions(
        f.level,
        fs::perms::all
            & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    const struct stat before = stat_of(f.level);

    std::vector<std::string> command = {"unshare", "--user", "--map-root-user"};
    for (const std::string& word : tool_command(tool))
        command.push_back(word);
    const run_result result = run_tool(command, f.folder.path());

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, tilepatch_report);
    const struct stat after = stat_of(f.level);
    EXPECT_EQ(read_file(f.level), f.new_level);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, unmapped);
    EXPECT_EQ(after.st_gid, unmapped);
    EXPECT_EQ(names_in(f.folder.path()), (std::vector<std::string>{"level1.pln", "tiles.pln"}));
}

TEST(TilepatchHostile, ASparseGigabyteLevelIsCutToItsFirstImage)
{
    patch_folder f;
    // Growing the file adds a hole that reads as zeros after the old bytes, so the level still
    // begins with old_level and f.new_level remains the right result.
    fs::resize_file(f.level, std::uintmax_t{1} << 30);

    ASSERT_EQ(run_tool(tool, f.folder.path()).status, 0);

    EXPECT_EQ(fs::file_size(f.level), image_size);
    EXPECT_EQ(read_file(f.level), f.new_level);
}

TEST(TilepatchHostile, AStaleTemporaryFileFromACrashIsLeftAlone)
{
    patch_folder f;
    // These 100 bytes differ from a level image in length alone, so a run that reused the file for
    // its own output would show.
    const bytes stale = patterned(100, 7);
    write_file(f.folder / ".level1.pln.Ab12Cd", stale);

    ASSERT_EQ(run_tool(tool, f.folder.path()).status, 0);

    EXPECT_EQ(read_file(f.level), f.new_level);
    EXPECT_EQ(read_file(f.folder / ".level1.pln.Ab12Cd"), stale);
}

TEST(TilepatchHostile, AWorkingFolderWithALongNonAsciiPath)
{
    scratch_folder top;
    fs::path deep = top.path();
    for (int i = 0; i < 6; ++i)
        deep /= "niveau-\u00e9t\u00e9-\u65e5\u672c-" + std::string(200, 'x') + std::to_string(i);
    fs::create_directories(deep);
    // Each folder name takes 221 bytes in UTF-8: 20 for the prefix, 200 for the x's and one digit.
    // That fits the usual limit of 255 for a name, and six of them with their slashes add 1332
    // bytes.
    ASSERT_GT(deep.string().size(), 1200u);
    const bytes level = old_level;
    const bytes tiles = tile_source;
    write_file(deep / "level1.pln", level);
    write_file(deep / "tiles.pln", tiles);

    const run_result result = run_tool(tool, deep);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tilepatch_report);
    EXPECT_EQ(read_file(deep / "level1.pln"), patched(level, tiles));
    EXPECT_EQ(names_in(deep), (std::vector<std::string>{"level1.pln", "tiles.pln"}));
}

} // namespace
