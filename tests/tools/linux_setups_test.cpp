// Setups a careful Linux user meets that a plain folder does not show: a
// file another process holds a lease on, and a rootless container's user
// namespace, where a file's real owner shows as the overflow id, and a
// sticky folder for root without CAP_FOWNER; a shared hard link, a pool of
// large inode numbers, filters that refuse newer calls, and chains of
// links that other users own. Each row checks the status, the output, the
// content, the owner and the folder.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "built_tools.h"
#include "generic_posix.h"
#include "lease_holder.h"
#include "mounts.h"
#include "requirements.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

// A holder that lets go at once (0.2 s), and one that lets go a second
// after the break, which the tools' retries must outlast.
struct lease_case {
    const char* name;
    const char* scenario;
    std::chrono::milliseconds pause;
};

class Leases : public testing::TestWithParam<lease_case> {};

// A plain open waits a lease break out; so do the tools, where O_NONBLOCK
// (which keeps a FIFO from hanging them) would fail at once.
TEST_P(Leases, AreWaitedOutAsAPlainOpenWaitsThem)
{
    const lease_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    scratch_folder folder;
    lay_out(s, folder.path());
    lease_holder holder(folder / s.target, lease_break::let_go, false, c.pause);
    SKIP_UNLESS_MET(holder.held() ? "" : "needs file leases (/proc/sys/fs/leases-enable)");

    const run_result r = run_tool(built(s.tool), folder.path());

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(said_by(s.tool, r), s.tool.report);
    EXPECT_TRUE(holder.broken()) << "the lease was never broken";
    EXPECT_SAME_BYTES(read_file(folder / s.target), s.new_content);
    EXPECT_EQ(names_in(folder.path()), s.names);
}

constexpr std::chrono::milliseconds at_once{200};
constexpr std::chrono::milliseconds after_a_second{1000};

INSTANTIATE_TEST_SUITE_P(
    Holders, Leases,
    testing::Values(lease_case{"tilepatch", "tilepatch", at_once},
                    lease_case{"zerofill_replacing", "zerofill_replacing", at_once},
                    lease_case{"tilepatch_let_go_after_a_second", "tilepatch", after_a_second}),
    row_name());

// A file owned by ids that a rootless container's user namespace does not
// map (0..65535 inside is 100000..165535 outside): inside, its owner or
// group shows as the overflow id 65534, which is mapped and could be given
// to a new file, making it 165534's. Such a file is rewritten in place, and
// keeps its real owner.
struct namespace_case {
    const char* name;
    const char* scenario;
    uid_t owner; // outside the namespace
    gid_t group;
};

// Writes `text` into the file `path` (a /proc map), or fails the test.
void write_map(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    if (!written)
        fail_with_errno("cannot write " + path);
}

// Runs `tool` (under the emulator, where the tools are built for another
// machine) in `folder` as the root of a new user namespace whose maps
// (written from outside, as a container runtime does) put 0..65535 inside
// at 100000..165535 outside.
run_result run_in_rootless_container(const std::string& tool, const fs::path& folder)
{
    int ready[2];
    int go[2];
    int out[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(out) != 0)
        fail_with_errno("pipe");
    const pid_t child = fork();
    if (child == 0) {
        char byte = 0;
        if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], "u", 1) != 1
            || read(go[0], &byte, 1) != 1)
            _exit(120);
        if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0
            || chdir(folder.c_str()) != 0)
            _exit(121);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        std::vector<std::string> words = tool_command(tool);
        const std::vector<char*> argv = exec_arguments(words);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(ready[1]);
    close(go[0]);
    close(out[1]);
    char byte = 0;
    if (read(ready[0], &byte, 1) == 1) {
        const std::string proc = "/proc/" + std::to_string(child);
        write_map(proc + "/uid_map", "0 100000 65536\n");
        write_map(proc + "/gid_map", "0 100000 65536\n");
    }
    (void)!write(go[1], "g", 1);
    run_result r;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        r.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (int fd : {ready[0], go[1], out[0]})
        close(fd);
    return r;
}

class UserNamespaces : public testing::TestWithParam<namespace_case> {};

TEST_P(UserNamespaces, AnOwnerShownAsTheOverflowIdIsKept)
{
    SKIP_UNLESS_MET(unless_root("a user namespace with written maps"));
    const namespace_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    scratch_folder scratch;
    const fs::path folder = scratch / "data";
    fs::create_directory(folder);
    lay_out(s, folder);
    const fs::path target = folder / s.target;
    ASSERT_EQ(chown(target.c_str(), c.owner, c.group), 0);
    fs::permissions(target, static_cast<fs::perms>(0666));
    // The namespace's root (100000 outside) reaches and writes the folder.
    fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
    fs::permissions(folder, static_cast<fs::perms>(0777));
    const struct stat before = stat_of(target);

    const run_result r = run_in_rootless_container(runnable_by_all(built(s.tool)), folder);

    // Both of the tool's streams come through one pipe here.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, s.tool.report);
    EXPECT_SAME_BYTES(read_file(target), s.new_content);
    const struct stat after = stat_of(target);
    EXPECT_EQ(names_in(folder), s.names);
    if (generic_posix_build) {
        // A generic build cannot tell the overflow id: it renames, and the
        // new file gets the id as this namespace maps it, not the owner.
        EXPECT_NE(after.st_ino, before.st_ino) << "not renamed";
        EXPECT_FALSE(after.st_uid == c.owner && after.st_gid == c.group);
        return;
    }
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, UserNamespaces,
    testing::Values(namespace_case{"tilepatch_root_owned", "tilepatch", 0, 0},
                    namespace_case{"tilepatch_unmapped_group", "tilepatch", 100005, 0},
                    namespace_case{"zerofill_root_owned", "zerofill_replacing", 0, 0}),
    row_name());

} // namespace

namespace {

// Levels in sticky (1777) folders. Another user's level in a folder that
// user owns, rewritten by root without CAP_FOWNER (a container or service
// whose capabilities keep CAP_CHOWN and CAP_DAC_OVERRIDE only): a temporary
// file given to that user could then be neither renamed nor removed, so
// the level is rewritten in place, whatever its mode. The sticky bit binds
// neither the owner of the folder nor the owner of the file: a user's own
// level in root's folder (as in /tmp), and another user's level in a folder
// of root's own, for root without CAP_FOWNER, are renamed over.
enum class runner { root_without_cap_fowner, file_owner };

struct sticky_case {
    const char* name;
    const char* scenario;
    mode_t mode;
    bool folder_is_roots; // else the level's owner's
    runner runs;
    bool in_place;
};

class StickyFolders : public testing::TestWithParam<sticky_case> {};

TEST_P(StickyFolders, RenameUnlessNeitherTheFolderNorTheFileIsTheRunnersOwn)
{
    SKIP_UNLESS_MET(unless_root("capabilities to drop (CAP_FOWNER) and users to be"));
    SKIP_UNLESS_MET(unless_installed({{"setpriv", "util-linux"}}));
    const sticky_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    scratch_folder scratch;
    const fs::path folder = scratch / "data";
    fs::create_directory(folder);
    lay_out(s, folder);
    hand_to_unprivileged(scratch.path());
    const fs::path target = folder / s.target;
    fs::permissions(target, static_cast<fs::perms>(c.mode));
    const unsigned folder_owner = c.folder_is_roots ? 0 : unprivileged_id;
    ASSERT_EQ(chown(folder.c_str(), folder_owner, folder_owner), 0);
    fs::permissions(folder, static_cast<fs::perms>(01777));
    const ino_t before = stat_of(target).st_ino;

    run_result r;
    if (c.runs == runner::file_owner) {
        run_options as_user;
        as_user.unprivileged = true;
        r = run_tool(built(s.tool), folder, as_user);
    } else {
        std::vector<std::string> command{"setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner",
                                         "--"};
        for (const std::string& word : tool_command(built(s.tool)))
            command.push_back(word);
        r = run_tool(command, folder);
    }

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(said_by(s.tool, r), s.tool.report);
    EXPECT_SAME_BYTES(read_file(target), s.new_content);
    EXPECT_EQ(names_in(folder), s.names);
    EXPECT_EQ(stat_of(target).st_uid, unprivileged_id);
    EXPECT_EQ(stat_of(target).st_mode & 07777, c.mode);
    EXPECT_EQ(stat_of(target).st_ino == before, c.in_place)
        << (c.in_place ? "not rewritten in place" : "not renamed over");
}

constexpr auto roots = true;
constexpr auto users = false;

INSTANTIATE_TEST_SUITE_P(
    Modes, StickyFolders,
    testing::Values(sticky_case{"tilepatch_0666", "tilepatch", 0666, users,
                                runner::root_without_cap_fowner, true},
                    sticky_case{"tilepatch_0600", "tilepatch", 0600, users,
                                runner::root_without_cap_fowner, true},
                    sticky_case{"zerofill_0666", "zerofill_replacing", 0666, users,
                                runner::root_without_cap_fowner, true},
                    sticky_case{"zerofill_0600", "zerofill_replacing", 0600, users,
                                runner::root_without_cap_fowner, true},
                    sticky_case{"tilepatch_own_level_in_roots_folder", "tilepatch", 0644, roots,
                                runner::file_owner, false},
                    sticky_case{"zerofill_own_file_in_roots_folder", "zerofill_replacing", 0644,
                                roots, runner::file_owner, false},
                    sticky_case{"tilepatch_0600_in_the_runners_own_folder", "tilepatch", 0600,
                                roots, runner::root_without_cap_fowner, false},
                    sticky_case{"zerofill_0600_in_the_runners_own_folder", "zerofill_replacing",
                                0600, roots, runner::root_without_cap_fowner, false}),
    row_name());

} // namespace

namespace {

// A level that is a second hard link to root's file, in a game folder its
// group may write, and that the group may not write. Where the kernel lets
// anyone link a file they cannot write (fs.protected_hardlinks reads 0,
// played by a file bound over it in a private mount namespace), another
// user could have made that link: root must not rewrite the file in place.
// Where the kernel forbids it (1), the link is root's own doing.
struct shared_hard_link_case {
    const char* name;
    const char* protection; // what fs.protected_hardlinks reads
    bool rewritten;
};

class SharedHardLinks : public testing::TestWithParam<shared_hard_link_case> {};

TEST_P(SharedHardLinks, AreRewrittenOnlyWhereNoOneElseCouldHaveMadeThem)
{
    SKIP_UNLESS_MET(unless_root("a mount namespace of its own"));
    SKIP_UNLESS_MET(unless_installed({{"unshare", "util-linux"}}));
    const shared_hard_link_case& c = GetParam();
    scratch_folder scratch;
    const fs::path game = scratch / "game";
    fs::create_directory(game);
    lay_out(standard("tilepatch"), game);
    const fs::path roots = scratch / "roots.pln";
    fs::rename(game / "level1.pln", roots);
    fs::create_hard_link(roots, game / "level1.pln");
    fs::permissions(roots, static_cast<fs::perms>(0644));
    ASSERT_EQ(chown(game.c_str(), 0, unprivileged_id), 0);
    fs::permissions(game, static_cast<fs::perms>(02775));
    const fs::path protection = scratch / "protected_hardlinks";
    write_file(protection, std::string(c.protection) + "\n");

    std::vector<std::string> command{"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "--",
                                     "sh",
                                     "-c",
                                     "mount --bind \"$0\" /proc/sys/fs/protected_hardlinks"
                                     " && exec \"$@\"",
                                     protection.string()};
    for (const std::string& word : tool_command(TILEPATCH_PATH))
        command.push_back(word);
    const run_result r = run_tool(command, game);

    // A generic build cannot read the protection: it never trusts the link.
    if (c.rewritten && !generic_posix_build) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_SAME_BYTES(read_file(roots), patched(old_level, tile_source));
    } else {
        EXPECT_EQ(r.status, tilepatch_facts.failure_status) << r.err;
        EXPECT_EQ(r.out, "Unable to open level1.pln\n");
        EXPECT_SAME_BYTES(read_file(roots), old_level);
    }
    EXPECT_EQ(stat_of(roots).st_ino, stat_of(game / "level1.pln").st_ino);
}

INSTANTIATE_TEST_SUITE_P(Protection, SharedHardLinks,
                         testing::Values(shared_hard_link_case{"unprotected", "0", false},
                                         shared_hard_link_case{"protected", "1", true}),
                         row_name());

} // namespace

namespace {

// Files whose inode numbers pass 2^32, as a mergerfs pool that numbers
// files by a hash of their paths gives every file (and large XFS disks
// give many): a 32-bit build without 64-bit file offsets cannot even read
// their status. Each standard scenario runs in the pool.
class LargeInodeNumbers : public testing::TestWithParam<const char*> {};

TEST_P(LargeInodeNumbers, AreFilesLikeAnyOther)
{
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed({{"mergerfs", "mergerfs"}}));
    const standard_scenario& s = standard(GetParam());
    scratch_folder scratch;
    mount_stack mounts;
    const fs::path pool = mount_mergerfs_pool(scratch.path(), mounts);
    lay_out(s, pool);
    for (const std::string& name : s.names)
        if (fs::exists(pool / name)) {
            ASSERT_GT(stat_of(pool / name).st_ino, 0xFFFFFFFFu) << name;
        }

    const run_result r = run_tool(built(s.tool), pool);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(said_by(s.tool, r), s.tool.report);
    EXPECT_SAME_BYTES(read_file(pool / s.target), s.new_content);
    EXPECT_EQ(names_in(pool), s.names);
}

INSTANTIATE_TEST_SUITE_P(MergerfsPool, LargeInodeNumbers,
                         testing::Values("tilepatch", "zerofill_replacing", "zerofill_creating"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace

namespace {

// A seccomp filter that refuses a newer call, as older container runtimes
// answered calls they did not know (EPERM) and newer ones answer (ENOSYS):
// statx, on which 32-bit C libraries with 64-bit times build every stat,
// and statmount, which names a FUSE mount's subtype (on rclone, whose
// attribute listings fail). Each standard scenario ends as without the
// filter: the x86-64 builds' C libraries do not need statx; the static i386
// download and the i386 glibc build fall back to the older stat call.
struct refused_call_case {
    const char* name;
    const char* scenario;
    const char* call;
    const char* error;
    bool on_rclone;
};

class RefusedCalls : public testing::TestWithParam<refused_call_case> {};

TEST_P(RefusedCalls, AreDoneWithout)
{
    const refused_call_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    scratch_folder scratch;
    mount_stack mounts;
    fs::path folder = scratch.path();
    if (c.on_rclone) {
        SKIP_WITHOUT_MOUNTS();
        SKIP_UNLESS_MET(unless_installed(rclone_needs()));
        folder = mount_rclone(scratch.path(), mounts);
    }
    lay_out(s, folder);
    std::vector<std::string> command{REFUSE_CALLS_PATH, c.error, c.call, "--"};
    for (const std::string& word : tool_command(built(s.tool)))
        command.push_back(word);

    const run_result r = run_tool(command, folder);

    // A dynamic 32-bit glibc build's loader finds its libraries by statx,
    // and takes only ENOSYS for "not here": under an EPERM filter the tool
    // never starts, and nothing changes.
    if (TOOLS_LOAD_BY_STATX && std::string(c.call) == "statx" && std::string(c.error) == "EPERM") {
        EXPECT_EQ(r.status, 127) << r.out << r.err;
        if (s.old_content) {
            EXPECT_SAME_BYTES(read_file(folder / s.target), *s.old_content);
        } else {
            EXPECT_FALSE(fs::exists(folder / s.target));
        }
        return;
    }
    EXPECT_EQ(names_in(folder), s.names);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(said_by(s.tool, r), s.tool.report);
    EXPECT_SAME_BYTES(read_file(folder / s.target), s.new_content);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, RefusedCalls,
    testing::Values(
        refused_call_case{"tilepatch_statx_eperm", "tilepatch", "statx", "EPERM", false},
        refused_call_case{"zerofill_replacing_statx_eperm", "zerofill_replacing", "statx", "EPERM",
                          false},
        refused_call_case{"zerofill_creating_statx_eperm", "zerofill_creating", "statx", "EPERM",
                          false},
        refused_call_case{"tilepatch_statx_enosys", "tilepatch", "statx", "ENOSYS", false},
        refused_call_case{"tilepatch_statmount_eperm_on_rclone", "tilepatch", "statmount", "EPERM",
                          true},
        refused_call_case{"zerofill_replacing_statmount_enosys_on_rclone", "zerofill_replacing",
                          "statmount", "ENOSYS", true}),
    row_name());

} // namespace

namespace {

// Chains of links in a folder others may write, each link with its owner:
// a link is followed where it is the runner's own or root's (a
// distribution's link into /usr/share/games), or where every other user's
// link on the way is one user's and that user owns the file reached. As
// many links as Linux follows in one path (40) are followed; one more is
// refused, as the kernel refuses it.
constexpr uid_t other_user = unprivileged_id;
constexpr uid_t second_other_user = unprivileged_id - 1;

struct link_chain_case {
    const char* name;
    bool runs_as_other_user; // else as root
    // The owners of the links from level1.pln to the level, in order.
    std::vector<uid_t> link_owners;
    uid_t level_owner;
    bool followed; // else "Unable to open level1.pln", the level untouched
};

class LinkChains : public testing::TestWithParam<link_chain_case> {};

TEST_P(LinkChains, AreFollowedWhereNoOtherUserCouldSendTheRunElsewhere)
{
    SKIP_UNLESS_MET(unless_root("links of other users to make, and a user to be"));
    const link_chain_case& c = GetParam();
    scratch_folder scratch;
    const fs::path folder = scratch / "game";
    fs::create_directory(folder);
    lay_out(standard("tilepatch"), folder);
    fs::rename(folder / "level1.pln", folder / "real.pln");
    const std::size_t n = c.link_owners.size();
    std::vector<std::string> names{"level1.pln"};
    for (std::size_t i = 1; i < n; ++i)
        names.push_back("link" + std::to_string(i));
    names.push_back("real.pln");
    hand_to_unprivileged(scratch.path());
    for (std::size_t i = 0; i < n; ++i) {
        fs::create_symlink(names[i + 1], folder / names[i]);
        ASSERT_EQ(lchown((folder / names[i]).c_str(), c.link_owners[i], c.link_owners[i]), 0);
    }
    ASSERT_EQ(chown((folder / "real.pln").c_str(), c.level_owner, c.level_owner), 0);
    run_options options;
    options.unprivileged = c.runs_as_other_user;

    const run_result r = run_tool(built(tilepatch_facts), folder, options);

    if (c.followed) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, tilepatch_report);
        EXPECT_SAME_BYTES(read_file(folder / "real.pln"), patched(old_level, tile_source));
    } else {
        EXPECT_EQ(r.status, tilepatch_facts.failure_status) << r.err;
        EXPECT_EQ(r.out, "Unable to open level1.pln\n");
        EXPECT_SAME_BYTES(read_file(folder / "real.pln"), old_level);
    }
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_TRUE(fs::is_symlink(folder / names[i])) << names[i] << " is no longer a link";
}

std::vector<uid_t> roots_links(std::size_t count) { return std::vector<uid_t>(count, 0); }

INSTANTIATE_TEST_SUITE_P(
    Owners, LinkChains,
    testing::Values(
        link_chain_case{"user_through_roots_link_to_own_level", true, {0}, other_user, true},
        link_chain_case{
            "root_through_users_link_to_that_users_level", false, {other_user}, other_user, true},
        link_chain_case{"root_through_two_users_links_to_the_first_users_level",
                        false,
                        {other_user, second_other_user},
                        other_user,
                        false},
        link_chain_case{"root_through_40_links", false, roots_links(40), 0, true},
        link_chain_case{"root_through_41_links", false, roots_links(41), 0, false}),
    row_name());

} // namespace
