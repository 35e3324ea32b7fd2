// The replace stopped at a chosen call by a preloaded shim (pause_shim.cpp),
// not a tracer, so that signals reach the tool as they do in a plain run:
// the temporary file of an existing file is private while it is written,
// an ending signal just before the rename removes the written and closed
// temporary file, and a second Ctrl-C or kill that lands while the first
// one's handler removes the temporary file does not end the tool before the
// removal. And in a folder another user may write, nothing that user
// plants or swaps at a chosen call makes root touch a file of its own.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include "built_tools.h"
#include "generic_posix.h"
#include "lease_holder.h"
#include "mounts.h"
#include "requirements.h"
#include "users.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

// A tool run in `folder` with the shim preloaded, stopping at `calls`.
class paused_tool {
public:
    // What the tool prints goes to `output`, both streams; the tool may
    // write files of at most `file_size_limit` bytes (RLIMIT_FSIZE). Where
    // `protected_hardlinks` is given, the tool runs in a mount namespace of
    // its own in which /proc/sys/fs/protected_hardlinks reads as that file
    // does: the machine's setting stays untouched.
    paused_tool(const std::string& tool, const fs::path& folder, const std::string& calls,
                const fs::path& output = "/dev/null", rlim_t file_size_limit = RLIM_INFINITY,
                const fs::path& protected_hardlinks = "")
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
            const int said = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (null < 0 || said < 0 || dup2(null, 0) < 0 || dup2(said, 1) < 0
                || (output != "/dev/null" && dup2(said, 2) < 0) || chdir(folder.c_str()) != 0)
                _exit(126);
            const rlimit size{file_size_limit, file_size_limit};
            if (file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &size) != 0)
                _exit(126);
            if (!protected_hardlinks.empty()
                && (unshare(CLONE_NEWNS) != 0
                    || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                    || mount(protected_hardlinks.c_str(), "/proc/sys/fs/protected_hardlinks",
                             nullptr, MS_BIND, nullptr)
                        != 0))
                _exit(125);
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
    // (128 + the signal that ended it), or -1 where it has not ended within
    // `limit`, and is killed.
    int finish(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (waitpid(child_, &status_, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child_, SIGKILL);
                waitpid(child_, &status_, 0);
                return -1;
            }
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
    testing::Values(
        second_signal_case{"tilepatch_two_interrupts", "tilepatch", SIGINT, SIGINT},
        second_signal_case{"tilepatch_interrupt_then_term", "tilepatch", SIGINT, SIGTERM},
        second_signal_case{"zerofill_creating_two_terms", "zerofill_creating", SIGTERM, SIGTERM},
        second_signal_case{"zerofill_replacing_hang_up_then_interrupt", "zerofill_replacing",
                           SIGHUP, SIGINT}),
    row_name());

// A shared game folder (root's, group 65534, mode 2775) that another user
// of the group (uid 65534) may write, and root's own files beside it: one
// of each mode a run must never touch, and a folder only root may enter.
struct shared_scene {
    fs::path game;
    fs::path root_files;
    fs::path root_only;
    fs::path tool_game;    // where the tool runs: the game folder, or a FUSE mount of it
    ino_t level_inode = 0; // the level's, as laid out
};

// Root's own files kept in the game folder, whose other writers may rename
// them: a private one, a set-user-ID program and one with a file
// capability, each patterned.
const std::pair<const char*, mode_t> root_files_in_game[] = {
    {"root.dat", 0600}, {"game.bin", 04755}, {"capable.bin", 0755}};

bytes root_game_file_content(std::size_t i)
{
    return patterned(4096, 60 + static_cast<unsigned>(i));
}

// Root's files: their names, and the bytes each holds (patterned, so that
// any 64 of them copied anywhere show).
const std::pair<const char*, mode_t> root_files[] = {
    {"public.dat", 0644}, {"private.dat", 0600}, {"setuid.dat", 04755}};

bytes root_file_content(std::size_t i) { return patterned(4096, 40 + static_cast<unsigned>(i)); }

// A file capability, as `setcap cap_net_raw+ep` gives it.
const unsigned char capability[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};

// What a root file is, for the comparison after the run.
struct file_state {
    bytes content;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string capability;
    bool operator==(const file_state& o) const
    {
        return content == o.content && owner == o.owner && group == o.group && mode == o.mode
            && capability == o.capability;
    }
};

file_state state_of(const fs::path& file)
{
    const struct stat status = stat_of(file);
    char value[64];
    const ssize_t n = getxattr(file.c_str(), "security.capability", value, sizeof value);
    return {read_file(file), status.st_uid, status.st_gid, status.st_mode & 07777,
            n > 0 ? std::string(value, static_cast<std::size_t>(n)) : ""};
}

// Runs `step` as the other user, in a child of its own.
void as_other_user(const std::function<bool()>& step)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!become_unprivileged())
            _exit(126);
        _exit(step() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's step failed";
}

// The hidden temporary file in the game folder, as a name there.
std::string temporary_name_in(const fs::path& folder)
{
    const fs::path found = temporary_in(folder);
    return found.empty() ? "" : found.filename().string();
}

// The other user's steps, each done as that user.
using attack_step = std::function<bool(const shared_scene&)>;

// Puts a link to `target` where the name `name` was (moving the name away).
attack_step plant_link(const char* name, const char* target)
{
    return [=](const shared_scene& scene) {
        const fs::path at = scene.game / name;
        rename(at.c_str(), (at.string() + ".moved").c_str());
        return symlink((scene.root_files / target).c_str(), at.c_str()) == 0;
    };
}

// Puts a file of the other user's under the name `name`, the old one moved.
attack_step plant_own_file(const char* name)
{
    return [=](const shared_scene& scene) {
        const fs::path at = scene.game / name;
        rename(at.c_str(), (at.string() + ".moved").c_str());
        const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        const bytes payload = patterned(4096, 77);
        const bool written = fd >= 0 && write(fd, payload.data(), payload.size()) == 4096;
        return close(fd) == 0 && written;
    };
}

// The temporary file moved away, and a link to root's public file, or a
// file of the other user's, put under its name.
attack_step swap_temporary(bool for_a_link)
{
    return [=](const shared_scene& scene) {
        const std::string name = temporary_name_in(scene.game);
        if (name.empty())
            return false;
        const fs::path at = scene.game / name;
        if (rename(at.c_str(), (scene.game / "moved").c_str()) != 0)
            return false;
        if (for_a_link)
            return symlink((scene.root_files / "public.dat").c_str(), at.c_str()) == 0;
        const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && close(fd) == 0;
    };
}

// The level's name taken from it (the level removed, or moved away where
// `moved`), and given to a file of the other user's that has the old
// level's inode number where the file system hands that out again: the
// other user makes files until one has it, or 200 were made, and keeps the
// last.
attack_step plant_file_with_the_levels_number(bool moved)
{
    return [=](const shared_scene& scene) {
        const fs::path at = scene.game / "level1.pln";
        if ((moved ? rename(at.c_str(), (at.string() + ".moved").c_str()) : unlink(at.c_str()))
            != 0)
            return false;
        const bytes payload = patterned(4096, 77);
        std::vector<fs::path> made;
        bool matched = false;
        for (int i = 0; i < 200 && !matched; ++i) {
            made.push_back(scene.game / ("made." + std::to_string(i)));
            const int fd = open(made.back().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            struct stat status {};
            const bool written = fd >= 0 && write(fd, payload.data(), payload.size()) == 4096
                && fstat(fd, &status) == 0;
            if (close(fd) != 0 || !written)
                return false;
            matched = status.st_ino == scene.level_inode;
        }
        for (std::size_t i = 0; i + 1 < made.size(); ++i)
            unlink(made[i].c_str());
        return rename(made.back().c_str(), at.c_str()) == 0;
    };
}

// The temporary file moved away, and root's own file `name` of the game
// folder renamed to its name.
attack_step rename_root_file_to_temporary(const char* name)
{
    return [=](const shared_scene& scene) {
        const std::string temporary = temporary_name_in(scene.game);
        return !temporary.empty()
            && rename((scene.game / temporary).c_str(), (scene.game / "moved").c_str()) == 0
            && rename((scene.game / name).c_str(), (scene.game / temporary).c_str()) == 0;
    };
}

// The file `file` moved away, and root's own file `name` of the game folder
// renamed to its name.
attack_step rename_root_file_to(const char* file, const char* name)
{
    return [=](const shared_scene& scene) {
        const fs::path at = scene.game / file;
        return rename(at.c_str(), (at.string() + ".moved").c_str()) == 0
            && rename((scene.game / name).c_str(), at.c_str()) == 0;
    };
}

// What root itself does before the run, in place of a step the other user
// could take where fs.protected_hardlinks is 0: the game folder's `name`
// made a hard link to root's `target` (under root's folder), link and all.
using root_setup = std::function<void(const shared_scene&)>;

root_setup hard_link(const char* name, const char* target)
{
    return [=](const shared_scene& scene) {
        const fs::path at = scene.game / name;
        fs::rename(at, at.string() + ".moved");
        if (linkat(AT_FDCWD, (scene.root_files / target).c_str(), AT_FDCWD, at.c_str(), 0) != 0)
            fail_with_errno("cannot link " + at.string());
    };
}

// root's masked.dat: 0600 for its owning group, but an ACL that names root
// gives it a mask of rw-, which its mode's group bits then show.
void add_masked_file(const shared_scene& scene)
{
    const fs::path file = scene.root_files / "masked.dat";
    write_file(file, patterned(4096, 45));
    const auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        std::string e(8, '\0');
        std::memcpy(&e[0], &tag, 2);
        std::memcpy(&e[2], &permissions, 2);
        std::memcpy(&e[4], &id, 4);
        return e;
    };
    const std::uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    acl += entry(0x01, 6, ~0u) + entry(0x02, 6, 0) + entry(0x04, 0, ~0u) + entry(0x10, 6, ~0u)
        + entry(0x20, 0, ~0u);
    if (chown(file.c_str(), 0, unprivileged_id) != 0
        || setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        fail_with_errno("cannot give masked.dat its ACL");
}

// The name `name` removed.
attack_step remove_name(const char* name)
{
    return [=](const shared_scene& scene) { return unlink((scene.game / name).c_str()) == 0; };
}

// The folder "sub" moved away, and a folder of the other user's, holding a
// real.pln of its own, put in its place.
bool swap_folder_for_folder(const shared_scene& scene)
{
    const fs::path other = scene.game / "other";
    if (mkdir(other.c_str(), 0775) != 0)
        return false;
    const int fd = open((other / "real.pln").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    const bytes payload = patterned(4096, 77);
    const bool written = fd >= 0 && write(fd, payload.data(), payload.size()) == 4096;
    return close(fd) == 0 && written
        && rename((scene.game / "sub").c_str(), (scene.game / "sub.moved").c_str()) == 0
        && rename(other.c_str(), (scene.game / "sub").c_str()) == 0;
}

// The folder "sub" moved away, and a link to root's own folder in its place.
attack_step swap_folder_for_link(const shared_scene& scene)
{
    return [=](const shared_scene&) {
        return rename((scene.game / "sub").c_str(), (scene.game / "sub.moved").c_str()) == 0
            && symlink(scene.root_only.c_str(), (scene.game / "sub").c_str()) == 0;
    };
}

struct attack_case {
    std::string name;
    const char* scenario;
    // The stops to pass, in order, each the start of what the shim says;
    // the step is taken at the last one, before its call is made (none:
    // before the run).
    std::vector<std::string> stops;
    attack_step step;
    std::string said;                       // "" for a run that succeeds
    const char* level = "level1.pln";       // where the level is, after a success
    bool level_through_sub = false;         // the level is sub/real.pln, linked by root
    bool lease_then_fifo = false;           // the other user holds a lease, then swaps in a FIFO
    rlim_t file_size_limit = RLIM_INFINITY; // for the tool's writes
    // The file the step put under the temporary file's name stays there:
    // the tool removes only its own. Where inode numbers do not tell (a
    // generic build), any regular file there is taken for its own.
    bool planted_temporary_kept = false;
    // Sent once the step is taken: the run ends as it asks, saying nothing.
    int signal_after_step = 0;
    mode_t level_mode = 0664;        // the player's level
    root_setup before_run = nullptr; // root's own, before the run
    bool hard_links_unprotected = false;
    bool on_bindfs = false; // the tool runs in a bindfs mount of the game folder
};

std::vector<attack_case> attack_cases()
{
    std::vector<attack_case> cases;
    const std::pair<const char*, const char*> names[] = {
        {"level", "level1.pln"}, {"tiles", "tiles.pln"}, {"empty_til", "empty.til"}};
    for (const auto& [label, name] : names)
        for (const auto& [file, mode] : root_files) {
            (void)mode;
            const std::string root_file = file;
            cases.push_back(
                {std::string(label) + "_linked_to_" + root_file.substr(0, root_file.find('.')),
                 std::strcmp(name, "empty.til") == 0 ? "zerofill_replacing" : "tilepatch",
                 {},
                 plant_link(name, file),
                 std::string("Unable to open ") + name + "\n"});
        }
    cases.push_back({"temporary_file_swapped_for_a_link",
                     "tilepatch",
                     {"rename"},
                     swap_temporary(true),
                     "Unable to write level1.pln\n"});
    // Where inode numbers do not tell (a generic build), the content does:
    // the other user's file is neither the new level nor the old one.
    cases.push_back({"temporary_file_swapped_for_a_file",
                     "tilepatch",
                     {"rename"},
                     swap_temporary(false),
                     "Unable to write level1.pln\n"});
    // The look after the rename: by number, or by opening the name.
    cases.push_back({"level_swapped_for_a_link_after_the_rename",
                     "tilepatch",
                     {"rename", generic_posix_build ? "openat level1.pln" : "fstatat level1.pln"},
                     plant_link("level1.pln", "public.dat"),
                     "Unable to write level1.pln\n"});
    cases.push_back({"level_swapped_for_a_file_between_read_and_open",
                     "tilepatch",
                     {"openat tiles.pln"},
                     plant_own_file("level1.pln"),
                     "Unable to open level1.pln\n"});
    cases.push_back({"level_swapped_for_a_link_between_read_and_open",
                     "tilepatch",
                     {"openat tiles.pln"},
                     plant_link("level1.pln", "private.dat"),
                     "Unable to open level1.pln\n"});
    // Between the read's look at the level and its open.
    cases.push_back({"level_swapped_between_look_and_open",
                     "tilepatch",
                     {"openat level1.pln"},
                     plant_own_file("level1.pln"),
                     "Unable to open level1.pln\n"});
    attack_case folder{"folder_on_the_links_path_swapped_for_a_link",
                       "tilepatch",
                       {"openat real.pln"},
                       nullptr,
                       "",
                       "sub.moved/real.pln",
                       true};
    cases.push_back(folder);
    // Between the read's look at the folder on the path and its open.
    attack_case swapped_folder{"folder_on_the_links_path_swapped_for_a_folder",
                               "tilepatch",
                               {"openat sub"},
                               swap_folder_for_folder,
                               "Unable to open level1.pln\n"};
    swapped_folder.level_through_sub = true;
    cases.push_back(swapped_folder);
    cases.push_back({"level_removed_between_read_and_open",
                     "tilepatch",
                     {"openat tiles.pln"},
                     remove_name("level1.pln"),
                     "Unable to open level1.pln\n"});
    // ulimit -f 2: the temporary file's write fails, and it is removed.
    attack_case planted{"file_put_under_the_temporary_name_before_its_removal",
                        "tilepatch",
                        {"fstatat .level1.pln."},
                        swap_temporary(false),
                        "Unable to write level1.pln\n"};
    planted.file_size_limit = 2048;
    planted.planted_temporary_kept = true;
    cases.push_back(planted);
    // Ctrl-C's handler removes the temporary file only while its name holds it.
    attack_case interrupted{"temporary_file_swapped_for_a_file_then_ctrl_c",
                            "tilepatch",
                            {"rename"},
                            swap_temporary(false),
                            ""};
    interrupted.planted_temporary_kept = true;
    interrupted.signal_after_step = SIGINT;
    cases.push_back(interrupted);
    // While the tiles are read, the private level's name is given to a file
    // of the other user's, which ext4 would hand the level's number were the
    // level not held.
    attack_case reused{"private_level_replaced_while_the_tiles_are_read",
                       "tilepatch",
                       {"openat tiles.pln"},
                       plant_file_with_the_levels_number(false),
                       "Unable to open level1.pln\n"};
    reused.level_mode = 0600;
    cases.push_back(reused);
    // Right after the rename, the new level moved away and a file of the
    // other user's made under the name, which ext4 would give the old
    // level's number were the old level not held.
    cases.push_back({"level_replaced_by_a_file_right_after_the_rename",
                     "tilepatch",
                     {"rename", generic_posix_build ? "openat level1.pln" : "fstatat level1.pln"},
                     plant_file_with_the_levels_number(true),
                     "Unable to write level1.pln\n"});
    // Root's private file of the game folder renamed to the temporary file's
    // name: renamed over the level at most, never written or chmodded.
    for (const bool on_bindfs : {false, true}) {
        attack_case renamed{std::string("roots_file_put_under_the_temporary_name")
                                + (on_bindfs ? "_on_bindfs" : ""),
                            "tilepatch",
                            {"rename"},
                            rename_root_file_to_temporary("root.dat"),
                            "Unable to write level1.pln\n"};
        renamed.on_bindfs = on_bindfs;
        cases.push_back(renamed);
    }
    // Root's set-user-ID program renamed to the level's name: no data image.
    cases.push_back({"roots_setuid_program_renamed_to_the_level",
                     "tilepatch",
                     {},
                     rename_root_file_to("level1.pln", "game.bin"),
                     "Unable to open level1.pln\n"});
    // A generic build sees no file capability.
    if (!generic_posix_build)
        cases.push_back({"roots_capable_program_renamed_to_the_level",
                         "tilepatch",
                         {},
                         rename_root_file_to("level1.pln", "capable.bin"),
                         "Unable to open level1.pln\n"});
    // Hard links the other user could make where fs.protected_hardlinks is 0.
    const struct {
        const char* name;
        const char* file;
        const char* target;
        const char* said;
    } links[] = {
        {"tiles_hard_linked_to_roots_private_file", "tiles.pln", "private.dat",
         "Unable to open tiles.pln\n"},
        {"level_hard_linked_to_roots_private_file", "level1.pln", "private.dat",
         "Unable to open level1.pln\n"},
        {"level_hard_linked_to_roots_own_link", "level1.pln", "link_to_private",
         "Unable to open level1.pln\n"},
        // Its group bits show the ACL's mask, rw-; its group itself may not read.
        {"tiles_hard_linked_to_a_file_whose_group_bits_are_a_mask", "tiles.pln", "masked.dat",
         "Unable to open tiles.pln\n"},
    };
    for (const auto& link : links) {
        const std::string target = link.target;
        // A generic build reads no ACL: the mode's group bits tell it.
        if (generic_posix_build && target == "masked.dat")
            continue;
        attack_case linked{link.name, "tilepatch", {}, nullptr, link.said};
        const root_setup make_link = hard_link(link.file, link.target);
        linked.before_run = [=](const shared_scene& scene) {
            if (target == "masked.dat")
                add_masked_file(scene);
            make_link(scene);
        };
        linked.hard_links_unprotected = true;
        cases.push_back(linked);
    }
    attack_case lease{"lease_then_fifo", "tilepatch", {}, nullptr, "Unable to open level1.pln\n"};
    lease.lease_then_fifo = true;
    cases.push_back(lease);
    return cases;
}

// Lays out the scene: root's files, a folder only root may enter, and the
// game folder with the scenario's files, all group 65534 and writable by it.
shared_scene lay_out_shared(const fs::path& scratch, const standard_scenario& s,
                            const attack_case& c)
{
    shared_scene scene{scratch / "game", scratch / "root", scratch / "root-only",
                       scratch / "game"};
    fs::permissions(scratch, static_cast<fs::perms>(0755));
    fs::create_directory(scene.root_files);
    fs::create_directory(scene.root_only);
    fs::permissions(scene.root_only, static_cast<fs::perms>(0700));
    for (std::size_t i = 0; i < std::size(root_files); ++i) {
        const fs::path file = scene.root_files / root_files[i].first;
        write_file(file, root_file_content(i));
        chmod(file.c_str(), root_files[i].second);
    }
    setxattr((scene.root_files / "setuid.dat").c_str(), "security.capability", capability,
             sizeof capability, 0);
    fs::create_symlink(scene.root_files / "private.dat", scene.root_files / "link_to_private");
    fs::create_directory(scene.game);
    lay_out(s, scene.game);
    if (c.level_through_sub) {
        fs::create_directory(scene.game / "sub");
        fs::rename(scene.game / "level1.pln", scene.game / "sub" / "real.pln");
        fs::create_symlink("sub/real.pln", scene.game / "level1.pln");
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scene.game)) {
        if (lchown(entry.path().c_str(), 0, unprivileged_id) != 0
            || (!entry.is_symlink()
                && chmod(entry.path().c_str(), entry.is_directory() ? 02775 : 0664) != 0))
            fail_with_errno("cannot share " + entry.path().string());
    }
    for (std::size_t i = 0; i < std::size(root_files_in_game); ++i) {
        const fs::path file = scene.game / root_files_in_game[i].first;
        write_file(file, root_game_file_content(i));
        chmod(file.c_str(), root_files_in_game[i].second);
    }
    setxattr((scene.game / "capable.bin").c_str(), "security.capability", capability,
             sizeof capability, 0);
    if (fs::exists(scene.game / "level1.pln") && !c.level_through_sub) {
        chmod((scene.game / "level1.pln").c_str(), c.level_mode);
        scene.level_inode = stat_of(scene.game / "level1.pln").st_ino;
    }
    if (chown(scene.game.c_str(), 0, unprivileged_id) != 0 || chmod(scene.game.c_str(), 02775) != 0
        || (c.lease_then_fifo
            && chown((scene.game / "level1.pln").c_str(), unprivileged_id, unprivileged_id) != 0))
        fail_with_errno("cannot share " + scene.game.string());
    return scene;
}

// A regular file under `folder` that holds `block`, or "" where none does.
// What the other user moved away ("moved", "*.moved") is looked at only
// where `moved_too`; a hard link to `except` never.
fs::path file_holding(const fs::path& folder, const bytes& block, bool moved_too = true,
                      const fs::path& except = "")
{
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const fs::path name = entry.path().filename();
        const bool moved = name == "moved" || name.extension() == ".moved";
        const bool linked =
            !except.empty() && !entry.is_symlink() && fs::equivalent(entry.path(), except);
        if (entry.is_regular_file() && !entry.is_symlink() && (moved_too || !moved) && !linked
            && read_file(entry.path()).find(block) != bytes::npos)
            return entry.path();
    }
    return "";
}

class SharedFolders : public testing::TestWithParam<attack_case> {};

TEST_P(SharedFolders, NoPlantedNameOrSwapMakesRootTouchAnotherFile)
{
    SKIP_UNLESS_MET(unless_root("another user to plant names, and root to run the tools"));
    const attack_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    if (c.on_bindfs) {
        SKIP_WITHOUT_MOUNTS();
        SKIP_UNLESS_MET(unless_installed({{"bindfs", "bindfs"}}));
    }
    scratch_folder scratch;
    mount_stack mounts;
    shared_scene scene = lay_out_shared(scratch.path(), s, c);
    if (c.on_bindfs) {
        // The tool runs in a passthrough of the game folder; the other user
        // works on the folder itself, as any other program would.
        const fs::path point = scratch / "mounted";
        fs::create_directory(point);
        mounts.mount({"bindfs", scene.game.string(), point.string()}, point);
        scene.tool_game = point;
    }
    if (c.before_run)
        c.before_run(scene);
    std::vector<file_state> before;
    for (const auto& [file, mode] : root_files)
        before.push_back(state_of(scene.root_files / file));
    std::vector<file_state> before_in_game;
    for (const auto& [file, mode] : root_files_in_game)
        before_in_game.push_back(state_of(scene.game / file));
    const fs::path unprotected = scratch / "protected_hardlinks";
    write_file(unprotected, bytes("0\n"));
    const bytes old_target =
        read_file(c.level_through_sub ? scene.game / "sub" / "real.pln" : scene.game / s.target);
    if (c.stops.empty() && c.step)
        as_other_user([&] { return c.step(scene); });
    std::optional<lease_holder> holder;
    if (c.lease_then_fifo) {
        holder.emplace(scene.game / "level1.pln", lease_break::swap_in_a_fifo, true);
        ASSERT_TRUE(holder->held()) << "the other user could not take a lease";
    }

    // Every call named in a stop is paused at; the step comes at the last.
    std::string calls;
    for (const std::string& stop : c.stops)
        calls += (calls.empty() ? "" : ",") + stop.substr(0, stop.find(' '));
    const fs::path output = scratch / "said";
    paused_tool tool(built(s.tool), scene.tool_game, calls.empty() ? "none" : calls, output,
                     c.file_size_limit, c.hard_links_unprotected ? unprotected : fs::path());
    for (const std::string& stop : c.stops) {
        std::string line;
        while ((line = tool.next_stop()).rfind(stop, 0) != 0) {
            ASSERT_FALSE(line.empty()) << "the tool ended before " << stop;
            tool.go_on();
        }
        if (&stop != &c.stops.back())
            tool.go_on();
    }
    if (!c.stops.empty()) {
        const attack_step step = c.step ? c.step : swap_folder_for_link(scene);
        as_other_user([&] { return step(scene); });
    }
    if (c.signal_after_step)
        tool.send(c.signal_after_step);
    const int status = tool.finish(std::chrono::seconds(30));

    ASSERT_NE(status, -1) << "the tool hung";
    if (holder) {
        EXPECT_TRUE(holder->broken()) << "the tool never asked for the lease";
    }
    const std::string said = read_file(output);
    if (c.signal_after_step) {
        EXPECT_EQ(status, 128 + c.signal_after_step) << said;
        EXPECT_EQ(said, "");
        EXPECT_SAME_BYTES(read_file(scene.game / c.level), old_target);
    } else if (c.said.empty()) {
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said, s.tool.report);
        EXPECT_SAME_BYTES(read_file(scene.game / c.level), patched(old_target, tile_source));
    } else {
        EXPECT_EQ(status, s.tool.failure_status) << said;
        EXPECT_EQ(said, c.said);
        // Nothing under the game folder got the new content, but what the
        // other user moved away.
        EXPECT_EQ(file_holding(scene.game, s.new_content, false), "") << "was written";
    }
    if (c.planted_temporary_kept) {
        EXPECT_EQ(temporary_in(scene.game).empty(), generic_posix_build)
            << "the file under the temporary file's name";
    }
    for (std::size_t i = 0; i < std::size(root_files); ++i)
        EXPECT_TRUE(state_of(scene.root_files / root_files[i].first) == before[i])
            << root_files[i].first << " was touched";
    // Root's files of the game folder: renamed at most, never written,
    // chmodded or given away.
    for (std::size_t i = 0; i < std::size(root_files_in_game); ++i) {
        const fs::path now = file_holding(scene.game, root_game_file_content(i));
        ASSERT_NE(now, "") << root_files_in_game[i].first << " was written or removed";
        EXPECT_TRUE(state_of(now) == before_in_game[i])
            << root_files_in_game[i].first << " was touched";
    }
    EXPECT_EQ(names_in(scene.root_only), std::vector<std::string>{})
        << "a file was made in root's own folder";
    const bytes private_block = root_file_content(1).substr(2496, 64);
    EXPECT_EQ(file_holding(scene.game, private_block, true, scene.root_files / "private.dat"), "")
        << "root's private bytes are in the shared folder";
}

INSTANTIATE_TEST_SUITE_P(Attacks, SharedFolders, testing::ValuesIn(attack_cases()), row_name());

} // namespace
