// Renames that misbehave as some file systems' do, played by a preloaded
// shim (file_system_shim.cpp): a rename that removes the old file and then
// fails (smbnetfs), or reports success (once, or always), must not lose the
// level, and one that reports success without renaming (archivemount) must
// not end with status 0 over the old content. Each row runs in a plain
// folder and again on an exfat-fuse mount, where inode numbers do not tell
// a file across a rename and the name is checked by its content.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "built_tools.h"
#include "generic_posix.h"
#include "mounts.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

// How a run with the misbehaving rename must end.
enum class ending {
    renamed,       // status 0, the new content, a new file under the name
    rewritten,     // status 0, the new content, the old file (or a new one) kept
    one_copy_kept, // "Unable to write", the name empty, the new content beside it
    unwritten,     // "Unable to write", the old content in place, nothing beside it
};

struct odd_rename_case {
    std::string name;
    const char* scenario;
    const char* rename; // TILETOOLS_RENAME
    ending expected;
    bool on_exfat = false;
};

const odd_rename_case plain_cases[] = {
    {"tilepatch_old_dropped_once", "tilepatch", "drops_the_old_once", ending::renamed},
    {"zerofill_old_dropped_once", "zerofill_replacing", "drops_the_old_once", ending::renamed},
    {"tilepatch_old_dropped_always", "tilepatch", "drops_the_old_always", ending::one_copy_kept},
    {"zerofill_old_dropped_always", "zerofill_replacing", "drops_the_old_always",
     ending::one_copy_kept},
    {"tilepatch_old_dropped_reporting_success_once", "tilepatch",
     "drops_the_old_reporting_success_once", ending::renamed},
    {"zerofill_old_dropped_reporting_success_once", "zerofill_replacing",
     "drops_the_old_reporting_success_once", ending::renamed},
    {"tilepatch_old_dropped_reporting_success_always", "tilepatch",
     "drops_the_old_reporting_success_always", ending::one_copy_kept},
    {"zerofill_old_dropped_reporting_success_always", "zerofill_replacing",
     "drops_the_old_reporting_success_always", ending::one_copy_kept},
    {"tilepatch_rename_not_carried", "tilepatch", "reports_without_renaming", ending::rewritten},
    {"zerofill_replacing_rename_not_carried", "zerofill_replacing", "reports_without_renaming",
     ending::rewritten},
    {"zerofill_creating_rename_not_carried", "zerofill_creating", "reports_without_renaming",
     ending::rewritten},
};

// Each row in a plain folder, and again on exfat-fuse.
std::vector<odd_rename_case> cases()
{
    std::vector<odd_rename_case> all;
    for (const odd_rename_case& c : plain_cases) {
        all.push_back(c);
        odd_rename_case on_exfat = c;
        on_exfat.name += "_on_exfat";
        on_exfat.on_exfat = true;
        all.push_back(on_exfat);
    }
    return all;
}

class OddRenames : public testing::TestWithParam<odd_rename_case> {};

TEST_P(OddRenames, NeverLoseTheFileOrReportTheOldOneAsNew)
{
    if (tools_run_under_emulator())
        GTEST_SKIP() << "the shim is built for this machine, not the tools'";
    const odd_rename_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    const std::vector<program_in_package> exfat_needs =
        needs_of(disk_format_named("exfat"), {{"mount.exfat-fuse", "exfat-fuse"}});
    if (c.on_exfat) {
        SKIP_WITHOUT_MOUNTS();
        SKIP_UNLESS_MET(unless_installed(exfat_needs));
    }
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path folder = c.on_exfat
        ? mount_on_loop("exfat", {"mount.exfat-fuse"}, scratch.path(), mounts)
        : scratch.path();
    lay_out(s, folder);
    const fs::path target = folder / s.target;
    const ino_t before = s.old_content ? stat_of(target).st_ino : 0;

    const run_result r = run_tool({"env", std::string("LD_PRELOAD=") + FILE_SYSTEM_SHIM_PATH,
                                   "ASAN_OPTIONS=verify_asan_link_order=0",
                                   std::string("TILETOOLS_RENAME=") + c.rename, built(s.tool)},
                                  folder);
    const bytes& said = said_by(s.tool, r);
    EXPECT_EQ(said_elsewhere(s.tool, r), "");
    // A generic build lets the old file go before the rename, and opens
    // nothing by name once a rename has reported success.
    const ending expected = generic_posix_build && s.old_content && c.expected == ending::rewritten
        ? ending::unwritten
        : c.expected;
    if (expected == ending::unwritten) {
        EXPECT_EQ(r.status, s.tool.failure_status);
        EXPECT_EQ(said, "Unable to write " + std::string(s.target) + "\n");
        EXPECT_SAME_BYTES(read_file(target), s.old_content);
        EXPECT_EQ(names_in(folder), s.names);
        return;
    }
    if (expected == ending::one_copy_kept) {
        EXPECT_EQ(r.status, s.tool.failure_status);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        // The one copy left: the temporary file, whole, and named.
        std::vector<std::string> kept;
        for (const std::string& name : names_in(folder))
            if (name.rfind("." + std::string(s.target) + ".", 0) == 0)
                kept.push_back(name);
        ASSERT_EQ(kept.size(), 1u) << "the new content was not kept beside the name";
        EXPECT_SAME_BYTES(read_file(folder / kept[0]), s.new_content);
        EXPECT_EQ(said,
                  "Unable to write " + std::string(s.target) + "\nIts new content is kept in "
                      + kept[0] + "\n");
        return;
    }
    EXPECT_EQ(r.status, 0) << said;
    EXPECT_EQ(said, s.tool.report);
    EXPECT_SAME_BYTES(read_file(target), s.new_content);
    EXPECT_EQ(names_in(folder), s.names);
    // exfat-fuse numbers names, not files: there the inode says nothing of
    // the route.
    if (c.on_exfat)
        return;
    if (s.old_content && c.expected == ending::renamed) {
        EXPECT_NE(stat_of(target).st_ino, before) << "not replaced by a rename";
    }
    if (s.old_content && c.expected == ending::rewritten) {
        EXPECT_EQ(stat_of(target).st_ino, before) << "not rewritten in place";
    }
}

INSTANTIATE_TEST_SUITE_P(Shimmed, OddRenames, testing::ValuesIn(cases()), row_name());

} // namespace
