// Black-box tests of zerofill: each case runs the built tool in a fresh
// folder and checks its output, its status and the file it leaves.

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "kept_properties.h"
#include "requirements.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

const std::string tool = ZEROFILL_PATH;

struct replace_case {
    const char* name;
    std::optional<std::size_t> old_size;              // no file at all when empty
    std::optional<mode_t> umask_value = std::nullopt; // the run's umask, where not the tests' own
    bool hard_linked = false; // the old file has a second name, copy.til: rewritten in place
};

class ZerofillCreates : public testing::TestWithParam<replace_case> {};

TEST_P(ZerofillCreates, ExactlyOneBlankImageSilently)
{
    scratch_folder folder;
    if (GetParam().old_size)
        write_file(folder / "empty.til", patterned(*GetParam().old_size, 1));
    std::vector<std::string> names{"empty.til"};
    if (GetParam().hard_linked) {
        fs::create_hard_link(folder / "empty.til", folder / "copy.til");
        names.insert(names.begin(), "copy.til");
    }

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        run_options options;
        options.umask_value = GetParam().umask_value;
        const run_result result = run_tool(tool, folder.path(), options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(folder / "empty.til"), blank);
        EXPECT_EQ(names_in(folder.path()), names);
    }
    if (GetParam().hard_linked) {
        EXPECT_EQ(read_file(folder / "copy.til"), blank);
        EXPECT_TRUE(fs::equivalent(folder / "copy.til", folder / "empty.til"));
    }
    if (!GetParam().old_size) {
        // A new file gets the rights any new file would get under the umask.
        mode_t mask = umask(0);
        umask(mask);
        if (GetParam().umask_value)
            mask = *GetParam().umask_value;
        EXPECT_EQ(static_cast<mode_t>(fs::status(folder / "empty.til").permissions()),
                  0666 & ~mask);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ZerofillCreates,
    testing::Values(replace_case{"none", std::nullopt},
                    replace_case{"none_under_umask_002", std::nullopt, 002},
                    replace_case{"none_under_umask_077", std::nullopt, 077},
                    replace_case{"empty", 0}, replace_case{"shorter", 10},
                    replace_case{"longer", 9000},
                    replace_case{"shorter_hard_linked", 3000, std::nullopt, true},
                    replace_case{"longer_hard_linked", 6000, std::nullopt, true}),
    row_name());

const bytes cannot_open = "Unable to open empty.til\n";
const bytes cannot_write = "Unable to write empty.til\n";

// Checks a failed run: silent on stdout, the message on stderr, status 1,
// and the folder holding just `names`.
void expect_failure(const run_result& result, const bytes& message, const fs::path& folder,
                    const std::vector<std::string>& names)
{
    EXPECT_EQ(result.status, zerofill_facts.failure_status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(names_in(folder), names);
}

TEST(ZerofillFailures, AFolderInThePlaceOfTheFile)
{
    scratch_folder folder;
    fs::create_directory(folder / "empty.til");
    expect_failure(run_tool(tool, folder.path()), cannot_open, folder.path(), {"empty.til"});
    EXPECT_TRUE(fs::is_directory(folder / "empty.til"));
}

TEST(ZerofillFailures, ALinkToNowhereIsNotFollowed)
{
    scratch_folder folder;
    fs::create_symlink("elsewhere.til", folder / "empty.til");
    expect_failure(run_tool(tool, folder.path()), cannot_open, folder.path(), {"empty.til"});
    EXPECT_TRUE(fs::is_symlink(folder / "empty.til"));
}

TEST(ZerofillFailures, AFailedWriteKeepsTheOldFile)
{
    scratch_folder folder;
    const bytes old = patterned(3000, 1);
    write_file(folder / "empty.til", old);
    run_options small_files;
    small_files.file_size_limit = 1000;

    expect_failure(run_tool(tool, folder.path(), small_files), cannot_write, folder.path(),
                   {"empty.til"});
    EXPECT_EQ(read_file(folder / "empty.til"), old);
}

TEST(ZerofillFailures, AFolderWhereNoFileCanBeMade)
{
    scratch_folder folder;
    hand_to_unprivileged(folder.path());
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    run_options as_user;
    as_user.unprivileged = true;

    expect_failure(run_tool(tool, folder.path(), as_user), cannot_open, folder.path(), {});
}

TEST(ZerofillFailures, AReadOnlyFileIsLeftAsItWas)
{
    scratch_folder folder;
    const bytes old = patterned(100, 1);
    write_file(folder / "empty.til", old);
    hand_to_unprivileged(folder.path());
    fs::permissions(folder / "empty.til", fs::perms::owner_read | fs::perms::group_read);
    run_options as_user;
    as_user.unprivileged = true;

    expect_failure(run_tool(tool, folder.path(), as_user), cannot_open, folder.path(),
                   {"empty.til"});
    EXPECT_EQ(read_file(folder / "empty.til"), old);
}

// Under a folder's default ACL that grants another user rwx, a new
// empty.til gets exactly what a plain open(O_CREAT, 0666) there gives: the
// kernel applies the default ACL (and no umask), and the tool adds nothing.
TEST(ZerofillNewFile, GetsWhatAPlainCreateGivesUnderADefaultAcl)
{
    scratch_folder folder;
    const std::string why = why_attributes_are_unavailable(folder.path());
    SKIP_UNLESS_MET(why);
    set_attribute(folder.path(), "system.posix_acl_default",
                  posix_acl({{acl_entry::user_obj, 7},
                             {acl_entry::user, 7, 1234},
                             {acl_entry::group_obj, 5},
                             {acl_entry::mask, 7},
                             {acl_entry::other, 5}}));
    run_options umask_077;
    umask_077.umask_value = 077;

    const run_result r = run_tool(tool, folder.path(), umask_077);
    const mode_t before = umask(077);
    const int fd = open((folder / "reference").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    umask(before);
    ASSERT_GE(fd, 0);
    close(fd);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_SAME_BYTES(read_file(folder / "empty.til"), blank);
    EXPECT_EQ(stat_of(folder / "empty.til").st_mode, stat_of(folder / "reference").st_mode);
    EXPECT_EQ(attributes_of(folder / "empty.til"), attributes_of(folder / "reference"));
}

} // namespace
