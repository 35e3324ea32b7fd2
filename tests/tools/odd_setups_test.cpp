// Both tools in setups that a careful user meets now and then: a FIFO in
// the level's place, a report that cannot be printed, links to very long
// names, an append-only folder, tight limits on file size and descriptors,
// a removed working folder, a kernel without statx, a share whose client
// fails to list attributes. Each row checks the
// status, the exact message, the target's bytes, its mode where the row
// names one, and the names in the folder.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "built_tools.h"
#include "generic_posix.h"
#include "requirements.h"
#include "test_support.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

using ::operator<<;

enum class after { old_content, new_content, no_file, not_checked };

// How a run ends: status 0, or the tool's failure status.
enum class ends { ok, failed };

struct odd_setup {
    const char* name;
    const char* scenario; // the standard scenario the folder starts as
    // Changes the laid-out folder into the setup; returns the file whose
    // content is checked, relative to the folder.
    std::string (*make)(const fs::path& folder);
    run_options options;
    ends status;
    bytes said; // on the tool's own stream: stdout for tilepatch, stderr for zerofill
    after target;
    bool append_only_folder = false;
    // The folder can be written but not read (0333), and the tool runs as
    // a user whom that binds.
    bool unreadable_folder = false;
    // A system call failure that strace injects into every run of the tool
    // ("statx:error=ENOSYS": a kernel older than 4.11), or none.
    const char* injected = "";
    // The target's permission bits afterwards, where the row checks them.
    std::optional<mode_t> mode = std::nullopt;
    // A temporary file stays beside the target (a generic build's).
    bool leaves_temporary = false;
};

// The row as a generic POSIX build must end it, where that differs. It
// cannot tell an append-only folder that it can read: its temporary file
// can then be neither renamed nor removed, and the run says "Unable to
// write" (one it cannot read has it rewrite in place or create directly,
// as for any folder it cannot flush). It reads no extended attributes, so
// their listing cannot fail it.
odd_setup on_this_build(odd_setup s)
{
    if (!generic_posix_build)
        return s;
    const standard_scenario& start = standard(s.scenario);
    if (s.append_only_folder && !s.unreadable_folder) {
        s.status = ends::failed;
        s.said = "Unable to write " + std::string(start.target) + "\n";
        s.target = start.old_content ? after::old_content : after::no_file;
        s.mode = std::nullopt;
        s.leaves_temporary = true;
    }
    if (std::string(s.injected).rfind("flistxattr", 0) == 0) {
        s.status = ends::ok;
        s.said = &start.tool == &tilepatch_facts ? tilepatch_report : "";
        s.target = after::new_content;
    }
    return s;
}

std::string as_laid_out(const fs::path&) { return ""; }

// The target is a FIFO with no reader: the tool must not wait on it.
std::string target_as_fifo(const fs::path& folder)
{
    const fs::path target =
        fs::exists(folder / "tiles.pln") ? folder / "level1.pln" : folder / "empty.til";
    fs::remove(target);
    if (mkfifo(target.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo");
    return "";
}

// The tile source is a FIFO whose writer feeds it in small pieces, with
// pauses: every read but the last is short, and must be continued.
std::string tiles_as_fifo_fed_in_pieces(const fs::path& folder)
{
    const fs::path fifo = folder / "tiles.pln";
    fs::remove(fifo);
    if (mkfifo(fifo.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo");
    const pid_t writer = fork();
    if (writer < 0)
        throw std::runtime_error("fork");
    if (writer == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        for (std::size_t at = 0; fd >= 0 && at < tile_source.size(); at += 100) {
            const std::size_t piece = std::min<std::size_t>(100, tile_source.size() - at);
            if (write(fd, tile_source.data() + at, piece) != static_cast<ssize_t>(piece))
                _exit(1);
            usleep(2000);
        }
        _exit(0);
    }
    return "";
}

// The target becomes a link to a file of the same content whose name is
// `length` bytes long.
template <std::size_t length, char letter> std::string link_to_long_name(const fs::path& folder)
{
    const std::string name(length, letter);
    const fs::path target =
        fs::exists(folder / "level1.pln") ? folder / "level1.pln" : folder / "empty.til";
    fs::rename(target, folder / name);
    fs::create_symlink(name, target);
    return name;
}

// The level (or empty.til) and the tile source dated 1 January 2040, past
// what a 32-bit time_t holds: a 32-bit build without 64-bit times cannot
// even read their status.
std::string dated_2040(const fs::path& folder)
{
    const timespec times[2] = {{2208988800, 0}, {2208988800, 0}};
    for (const char* name : {"level1.pln", "tiles.pln", "empty.til"})
        if (fs::exists(folder / name)
            && utimensat(AT_FDCWD, (folder / name).c_str(), times, 0) != 0)
            throw std::runtime_error("utimensat");
    return "";
}

// Default options with one field set.
template <typename T> run_options with(T run_options::*field, T value)
{
    run_options o;
    o.*field = value;
    return o;
}

const odd_setup setups[] = {
    {"tilepatch_level_dated_2040", "tilepatch", dated_2040, run_options{}, ends::ok,
     tilepatch_report, after::new_content},
    {"zerofill_replacing_dated_2040", "zerofill_replacing", dated_2040, run_options{}, ends::ok,
     "", after::new_content},
    // Fails at once, as any level that is not a regular file does.
    {"tilepatch_fifo_level", "tilepatch", target_as_fifo,
     with(&run_options::time_limit_seconds, 20u), ends::failed, "Unable to open level1.pln\n",
     after::not_checked},
    {"zerofill_fifo_empty_til", "zerofill_creating", target_as_fifo,
     with(&run_options::time_limit_seconds, 20u), ends::failed, "Unable to open empty.til\n",
     after::not_checked},
    {"tilepatch_tiles_from_a_fifo_fed_in_pieces", "tilepatch", tiles_as_fifo_fed_in_pieces,
     with(&run_options::time_limit_seconds, 20u), ends::ok, tilepatch_report, after::new_content},
    // The level is written; the lost report fails the run.
    {"tilepatch_report_to_dev_full", "tilepatch", as_laid_out,
     with(&run_options::output, output_to::full), ends::failed, "", after::new_content},
    {"tilepatch_report_to_closed_output", "tilepatch", as_laid_out,
     with(&run_options::output, output_to::closed), ends::failed, "", after::new_content},
    {"tilepatch_report_to_gone_reader", "tilepatch", as_laid_out,
     with(&run_options::output, output_to::gone_reader), ends::failed, "", after::new_content},
    {"tilepatch_link_to_250_byte_name", "tilepatch", link_to_long_name<250, 'L'>, run_options{},
     ends::ok, tilepatch_report, after::new_content},
    {"tilepatch_link_to_255_byte_name", "tilepatch", link_to_long_name<255, 'L'>, run_options{},
     ends::ok, tilepatch_report, after::new_content},
    {"zerofill_link_to_250_byte_name", "zerofill_replacing", link_to_long_name<250, 'E'>,
     run_options{}, ends::ok, "", after::new_content},
    {"zerofill_link_to_255_byte_name", "zerofill_replacing", link_to_long_name<255, 'E'>,
     run_options{}, ends::ok, "", after::new_content},
    {"tilepatch_append_only_folder", "tilepatch", as_laid_out, run_options{}, ends::ok,
     tilepatch_report, after::new_content, true},
    {"zerofill_replacing_append_only_folder", "zerofill_replacing", as_laid_out, run_options{},
     ends::ok, "", after::new_content, true},
    {"zerofill_creating_append_only_folder", "zerofill_creating", as_laid_out, run_options{},
     ends::ok, "", after::new_content, true},
    // Append-only is found without reading the folder: no temporary file
    // that could never be removed again.
    {"tilepatch_append_only_unreadable_folder", "tilepatch", as_laid_out, run_options{}, ends::ok,
     tilepatch_report, after::new_content, true, true},
    {"zerofill_replacing_append_only_unreadable_folder", "zerofill_replacing", as_laid_out,
     run_options{}, ends::ok, "", after::new_content, true, true},
    {"zerofill_creating_append_only_unreadable_folder", "zerofill_creating", as_laid_out,
     run_options{}, ends::ok, "", after::new_content, true, true},
    // Made directly, a new file gets the mode a plain create gives it.
    {"zerofill_creating_append_only_folder_mode", "zerofill_creating", as_laid_out,
     with(&run_options::umask_value, std::optional<mode_t>(022)), ends::ok, "", after::new_content,
     true, false, "", 0644},
    // A host kernel older than statx (a current container on an old host):
    // the folder's flags are read instead.
    {"tilepatch_append_only_folder_without_statx", "tilepatch", as_laid_out, run_options{},
     ends::ok, tilepatch_report, after::new_content, true, false, "statx:error=ENOSYS"},
    {"zerofill_replacing_append_only_folder_without_statx", "zerofill_replacing", as_laid_out,
     run_options{}, ends::ok, "", after::new_content, true, false, "statx:error=ENOSYS"},
    {"zerofill_creating_append_only_folder_without_statx", "zerofill_creating", as_laid_out,
     run_options{}, ends::ok, "", after::new_content, true, false, "statx:error=ENOSYS"},
    // A network share's client that fails to list the old file's extended
    // attributes (smbnetfs) fails the run with the old file untouched and
    // nothing made; one that does not support them is no reason to fail.
    {"tilepatch_attribute_list_io_error", "tilepatch", as_laid_out, run_options{}, ends::failed,
     "Unable to write level1.pln\n", after::old_content, false, false, "flistxattr:error=EIO"},
    {"zerofill_attribute_list_io_error", "zerofill_replacing", as_laid_out, run_options{},
     ends::failed, "Unable to write empty.til\n", after::old_content, false, false,
     "flistxattr:error=EIO"},
    {"tilepatch_attribute_list_not_supported", "tilepatch", as_laid_out, run_options{}, ends::ok,
     tilepatch_report, after::new_content, false, false, "flistxattr:error=EOPNOTSUPP"},
    {"zerofill_attribute_list_not_supported", "zerofill_replacing", as_laid_out, run_options{},
     ends::ok, "", after::new_content, false, false, "flistxattr:error=EOPNOTSUPP"},
    // ulimit -f 1: the write fails, the old file stays, no temporary file.
    {"tilepatch_file_size_limit", "tilepatch", as_laid_out,
     with(&run_options::file_size_limit, rlim_t{1024}), ends::failed,
     "Unable to write level1.pln\n", after::old_content},
    {"zerofill_replacing_file_size_limit", "zerofill_replacing", as_laid_out,
     with(&run_options::file_size_limit, rlim_t{1024}), ends::failed,
     "Unable to write empty.til\n", after::old_content},
    {"zerofill_creating_file_size_limit", "zerofill_creating", as_laid_out,
     with(&run_options::file_size_limit, rlim_t{1024}), ends::failed,
     "Unable to write empty.til\n", after::no_file},
    // ulimit -n 4: too few descriptors fail the run before anything changes;
    // tilepatch holds the level and its folder from the read on, so it
    // cannot open the level.
    {"tilepatch_descriptor_limit", "tilepatch", as_laid_out,
     with(&run_options::descriptor_limit, rlim_t{4}), ends::failed, "Unable to open level1.pln\n",
     after::old_content},
    {"zerofill_replacing_descriptor_limit", "zerofill_replacing", as_laid_out,
     with(&run_options::descriptor_limit, rlim_t{4}), ends::failed, "Unable to write empty.til\n",
     after::old_content},
    {"zerofill_creating_descriptor_limit", "zerofill_creating", as_laid_out,
     with(&run_options::descriptor_limit, rlim_t{4}), ends::failed, "Unable to write empty.til\n",
     after::no_file},
    // No new file can be made in a folder that is gone.
    {"zerofill_in_removed_folder", "zerofill_creating", as_laid_out,
     with(&run_options::remove_folder_first, true), ends::failed, "Unable to open empty.til\n",
     after::not_checked},
};

// Makes a folder append-only (chattr +a) and takes that back when it goes,
// also when the test fails, so that the folder can be removed.
class append_only {
public:
    explicit append_only(const fs::path& folder) : folder_(folder)
    {
        const run_result r = run_tool({"chattr", "+a", folder.string()}, folder);
        made_ = r.status == 0;
        if (r.status == 127)
            why_ = "needs e2fsprogs (chattr)";
        else if (!running_as_root())
            why_ = "needs root (chattr +a)";
        else
            why_ =
                "needs a file system with inode flags (chattr +a is refused here: " + r.err + ")";
    }
    ~append_only()
    {
        if (made_)
            run_tool({"chattr", "-a", folder_.string()}, folder_);
    }
    append_only(const append_only&) = delete;
    append_only& operator=(const append_only&) = delete;

    bool made() const { return made_; }
    const std::string& why() const { return why_; }

private:
    fs::path folder_;
    bool made_ = false;
    std::string why_;
};

class OddSetups : public testing::TestWithParam<odd_setup> {};

TEST_P(OddSetups, EndAsACarefulUserExpects)
{
    const odd_setup s = on_this_build(GetParam());
    const standard_scenario& start = standard(s.scenario);
    scratch_folder scratch;
    const fs::path folder = scratch / "data";
    fs::create_directory(folder);
    lay_out(start, folder);
    std::string checked = s.make(folder);
    if (checked.empty())
        checked = start.target;
    const std::vector<std::string> names = names_in(folder);
    run_options options = s.options;
    if (s.unreadable_folder) {
        SKIP_UNLESS_MET(unless_root("a user whom a folder's mode binds"));
        hand_to_unprivileged(scratch.path());
        options.unprivileged = true;
    }
    // The mode first: an append-only folder's mode cannot be changed.
    if (s.unreadable_folder)
        make_drop_box(folder);
    std::optional<append_only> sealed;
    if (s.append_only_folder) {
        sealed.emplace(folder);
        if (!sealed->made())
            SKIP_UNLESS_MET(sealed->why());
    }

    std::vector<std::string> command{built(start.tool)};
    if (*s.injected) {
        if (tools_run_under_emulator())
            GTEST_SKIP() << "strace would inject into qemu-user's own calls; the native "
                            "build runs this row";
        SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
        // LeakSanitizer cannot run under a tracer: a sanitized tool runs without it.
        command.insert(command.begin(),
                       {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
                        "ASAN_OPTIONS=detect_leaks=0", "-e", std::string("inject=") + s.injected});
    }

    const run_result r = run_tool(command, folder, options);

    EXPECT_EQ(r.status, s.status == ends::failed ? start.tool.failure_status : 0);
    EXPECT_EQ(said_by(start.tool, r), s.said);
    EXPECT_EQ(said_elsewhere(start.tool, r), "");
    if (s.options.remove_folder_first) {
        EXPECT_FALSE(fs::exists(folder));
        return;
    }
    std::vector<std::string> expected_names = s.target == after::no_file
        ? std::vector<std::string>{}
        : names.empty() ? std::vector<std::string>{start.target}
                        : names;
    std::vector<std::string> found = names_in(folder);
    if (s.leaves_temporary) {
        const auto temporary = std::find_if(found.begin(), found.end(), [&](const std::string& n) {
            return n.rfind("." + std::string(start.target) + ".", 0) == 0;
        });
        ASSERT_NE(temporary, found.end()) << "no temporary file was left";
        found.erase(temporary);
    }
    EXPECT_EQ(found, expected_names);
    const fs::path content = folder / checked;
    switch (s.target) {
    case after::old_content:
        EXPECT_EQ(read_file(content), start.old_content.value_or(""));
        break;
    case after::new_content:
        EXPECT_EQ(read_file(content), start.new_content);
        break;
    case after::no_file:
        EXPECT_FALSE(fs::exists(fs::symlink_status(content)));
        break;
    case after::not_checked:
        break;
    }
    if (s.mode) {
        EXPECT_EQ(stat_of(content).st_mode & 07777, *s.mode);
    }
    if (checked != start.target) {
        EXPECT_TRUE(fs::is_symlink(folder / start.target)) << "the link stays a link";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OddSetups, testing::ValuesIn(setups), row_name());

} // namespace
