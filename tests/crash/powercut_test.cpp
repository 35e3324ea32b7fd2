// Power cuts: each tool runs on a real file system whose disk is a block
// recorder, which logs every write and flush the disk is sent. From the
// image as it was before the run, the test then builds the states a power
// cut could leave:
//  - every prefix of the logged writes;
//  - and, since a disk may reorder the writes between two flushes, for each
//    stretch between two flushes, the whole stretch with one write missing.
// Each state is repaired as a boot would (e2fsck for ext4; a mount, which
// replays the log, for xfs and btrfs) and the target is read back. In every
// state the target must hold its whole old or its whole new content (or be
// missing, where it was missing), and where the tool reported success,
// every state holding all writes up to the last flush before it exited
// must hold the new content, and where the old file had an ACL, the new
// content shows only with that ACL. Two careless writers must be caught by
// the same rules.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "generic_posix.h"
#include "test_support.h"
#include "disk_log.h"
#include "kept_properties.h"
#include "mounts.h"
#include "setups.h"
#include "tool_facts.h"

namespace {

using ::operator<<;

struct filesystem {
    const char* name;
    const disk_format& format;
    std::string options;   // mount options for the recorded run
    bool repaired_by_fsck; // else by a mount
};

// What reading back a repaired ext4 image needs besides making one.
const std::vector<program_in_package> e2fs_tools = {{"e2fsck", "e2fsprogs"},
                                                    {"debugfs", "e2fsprogs"}};

const filesystem filesystems[] = {
    {"ext4", disk_format_named("ext4"), "", true},
    // Where a missing data fsync shows: no ordering of data before metadata,
    // and no flush of replaced files' data on rename.
    {"ext4_writeback", disk_format_named("ext4"), "data=writeback,noauto_da_alloc", true},
    {"xfs", disk_format_named("xfs"), "", false},
    {"btrfs", disk_format_named("btrfs"), "", false},
};

struct writer {
    const char* name;
    std::string program;
    const standard_scenario& scenario; // what it starts from and must make
    // Where it runs. A setup rewritten in place (a second hard link) is
    // promised only durability: old-or-new is the documented exception. In
    // a drop box the tool runs as a user whom that binds, and the rename is
    // flushed through the file system.
    const setup& where;
    bool careless = false; // must be caught
};

// The file whose content a state must hold, relative to the folder: the
// target, or the file in the subfolder that the target links to.
std::string read_back(const writer& w)
{
    return *w.where.content_in ? std::string(w.where.content_in) + "/" + w.scenario.target
                               : w.scenario.target;
}

// Whether the old file has an ACL that the new one must keep: a generic
// build keeps none.
bool with_acl(const writer& w)
{
    if (generic_posix_build)
        return false;
    return &w.where == &setup_named("with_acl");
}

const bytes level_acl = acl_with_named_user_and_wide_mask();

const writer writers[] = {
    {"tilepatch", TILEPATCH_PATH, standard("tilepatch"), setup_named("plain")},
    {"tilepatch_with_acl", TILEPATCH_PATH, standard("tilepatch"), setup_named("with_acl")},
    {"tilepatch_hard_linked", TILEPATCH_PATH, standard("tilepatch"), setup_named("hard_linked")},
    {"tilepatch_linked_into_subfolder", TILEPATCH_PATH, standard("tilepatch"),
     setup_named("linked_into_subfolder")},
    {"tilepatch_in_a_drop_box", TILEPATCH_PATH, standard("tilepatch"), setup_named("drop_box")},
    {"zerofill_replacing", ZEROFILL_PATH, standard("zerofill_replacing"), setup_named("plain")},
    {"zerofill_creating", ZEROFILL_PATH, standard("zerofill_creating"), setup_named("plain")},
    // Careless writers of zerofill's result, which the suite must catch.
    {"careless_rename", CARELESS_RENAME_PATH, standard("zerofill_replacing"), setup_named("plain"),
     true},
    {"careless_rewrite", CARELESS_REWRITE_PATH, standard("zerofill_replacing"),
     setup_named("plain"), true},
};

struct logged_write {
    std::uint64_t offset;
    bytes data;
};

// The recorder's log: the writes in order, and for each flush how many
// writes came before it, with where each record ends in the log.
struct disk_log {
    std::vector<logged_write> writes;
    std::vector<std::size_t> flushes;        // writes before each flush
    std::vector<std::size_t> flush_log_ends; // log offset just past each flush
};

disk_log parse_log(const bytes& log)
{
    disk_log parsed;
    std::size_t at = 0;
    while (at < log.size()) {
        if (log[at] == disk_log_format::flush_kind) {
            parsed.flushes.push_back(parsed.writes.size());
            parsed.flush_log_ends.push_back(++at);
            continue;
        }
        using namespace disk_log_format;
        if (log[at] != write_kind || at + write_header_size > log.size())
            throw std::runtime_error("a broken log record at " + std::to_string(at));
        logged_write w{};
        std::uint32_t length = 0;
        std::memcpy(&w.offset, log.data() + at + offset_at, sizeof w.offset);
        std::memcpy(&length, log.data() + at + length_at, sizeof length);
        w.data = log.substr(at + write_header_size, length);
        at += write_header_size + length;
        parsed.writes.push_back(std::move(w));
    }
    return parsed;
}

// A copy of `from` at `to` that keeps its holes, so that a large, mostly
// empty image copies fast.
void copy_sparse(const fs::path& from, const fs::path& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0)
        throw std::runtime_error("cannot copy " + from.string());
    const off_t size = lseek(in, 0, SEEK_END);
    if (ftruncate(out, size) != 0)
        throw std::runtime_error("cannot size " + to.string());
    off_t data = lseek(in, 0, SEEK_DATA);
    while (data >= 0 && data < size) {
        const off_t hole = lseek(in, data, SEEK_HOLE);
        off_t in_at = data;
        off_t out_at = data;
        while (in_at < hole) {
            const ssize_t n = copy_file_range(in, &in_at, out, &out_at,
                                              static_cast<std::size_t>(hole - in_at), 0);
            if (n <= 0)
                throw std::runtime_error("cannot copy " + from.string());
        }
        data = lseek(in, hole, SEEK_DATA);
    }
    close(in);
    close(out);
}

// Makes `image` the state holding the writes for which `included` says yes.
void build_state(const fs::path& base, const fs::path& image, const disk_log& log,
                 const std::function<bool(std::size_t)>& included)
{
    copy_sparse(base, image);
    const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    for (std::size_t i = 0; i < log.writes.size(); ++i)
        if (included(i)
            && pwrite(fd, log.writes[i].data.data(), log.writes[i].data.size(),
                      static_cast<off_t>(log.writes[i].offset))
                != static_cast<ssize_t>(log.writes[i].data.size()))
            throw std::runtime_error("cannot build a state");
    close(fd);
}

// What a state shows after a boot's repair.
struct seen {
    bool repaired = true;         // the file system could be made whole
    std::optional<bytes> content; // none: no such file
    std::optional<bytes> acl;     // none: no ACL, or not asked for
    std::string why;
};

// Mounts the state `image`, which replays its log, and reads the target.
seen read_mounted(const fs::path& image, const std::string& target, bool with_acl,
                  const fs::path& scratch)
{
    seen s;
    mount_stack mounts;
    const fs::path point = scratch / "state";
    fs::create_directories(point);
    const std::string device = mounts.attach_loop(image);
    try {
        mounts.mount({"mount", device, point.string()}, point);
    } catch (const std::exception& e) {
        s.repaired = false;
        s.why = e.what();
        return s;
    }
    const fs::path file = point / "data" / target;
    if (fs::exists(file)) {
        s.content = read_file(file);
        if (with_acl) {
            const attribute_map attributes = attributes_of(file);
            const auto acl = attributes.find("system.posix_acl_access");
            if (acl != attributes.end())
                s.acl = acl->second;
        }
    }
    return s;
}

// Reads back the target and, when `with_acl`, its ACL, which only a mount
// shows.
seen repair_and_read(const filesystem& f, const fs::path& image, const std::string& target,
                     bool with_acl, const fs::path& scratch)
{
    seen s;
    if (f.repaired_by_fsck) {
        const run_result fsck = run_tool({"e2fsck", "-fy", image.string()}, scratch);
        // 1 and 2: errors found and mended.
        if (fsck.status > 2) {
            s.repaired = false;
            s.why = "e2fsck " + std::to_string(fsck.status) + ": " + fsck.out;
            return s;
        }
        if (with_acl)
            return read_mounted(image, target, with_acl, scratch);
        const run_result cat =
            run_tool({"debugfs", "-R", "cat /data/" + target, image.string()}, scratch);
        if (cat.err.find("not found") == std::string::npos)
            s.content = cat.out;
        return s;
    }
    return read_mounted(image, target, with_acl, scratch);
}

class PowerCuts : public testing::TestWithParam<std::tuple<filesystem, writer>> {};

// Phase 1: the file system with its inputs, as the disk holds it before
// the run.
fs::path make_base_image(const filesystem& f, const writer& w, const fs::path& scratch)
{
    const fs::path base = scratch / "base.img";
    make_disk_image(f.format, base);
    mount_stack mounts;
    const fs::path point = scratch / "setup";
    fs::create_directory(point);
    const std::string device = mounts.attach_loop(base);
    mounts.mount({"mount", device, point.string()}, point);
    fs::create_directory(point / "data");
    lay_out(w.scenario, point / "data");
    w.where.make(point / "data", w.scenario.target);
    return base;
}

// What the recorded run left: the tool's result, the disk's log, and where
// the log stood when the tool ended.
struct recorded_run {
    run_result result;
    disk_log log;
    std::size_t log_at_exit = 0;
};

// Phase 2: a copy of the base mounted on the recorder, the tool run there,
// the log's length noted as it ends, everything unmounted.
recorded_run record_run(const filesystem& f, const writer& w, const fs::path& scratch,
                        const fs::path& base)
{
    const fs::path backing = scratch / "backing.img";
    const fs::path log_path = scratch / "disk.log";
    copy_sparse(base, backing);
    recorded_run run;
    mount_stack mounts;
    const fs::path recorder = scratch / "recorder";
    const fs::path point = scratch / "fs";
    fs::create_directory(recorder);
    fs::create_directory(point);
    mounts.mount({BLOCK_RECORDER_PATH, backing.string(), log_path.string(), recorder.string()},
                 recorder);
    const std::string device = mounts.attach_loop(recorder / "image");
    std::vector<std::string> mount = {"mount"};
    if (!f.options.empty())
        mount.insert(mount.end(), {"-o", f.options});
    mount.insert(mount.end(), {device, point.string()});
    mounts.mount(mount, point);
    run_options options;
    if (w.where.unprivileged) {
        // The user must reach the folder through the scratch folders.
        for (const fs::path& above : {scratch, point})
            fs::permissions(above, fs::perms::others_exec, fs::perm_options::add);
        options.unprivileged = true;
    }
    run.result = run_tool(w.program, point / "data", options);
    run.log_at_exit = fs::file_size(log_path);
    mounts.unmount(point);
    mounts.detach_loop(device);
    mounts.unmount(recorder);
    run.log = parse_log(read_file(log_path));
    return run;
}

// The writes a reported success must not lose: those before the last flush
// that the disk was sent before the tool ended.
std::size_t durable_writes(const recorded_run& run)
{
    std::size_t durable = 0;
    for (std::size_t i = 0; i < run.log.flushes.size(); ++i)
        if (run.log.flush_log_ends[i] <= run.log_at_exit)
            durable = run.log.flushes[i];
    return durable;
}

// The states checked and what was wrong in them.
struct state_verdicts {
    int states = 0;
    int repairs_made_again = 0;
    std::vector<std::string> violations;
};

// Phase 3: each state a power cut could leave (every prefix of the writes,
// and each stretch between two flushes with one write missing), built from
// the base, repaired and read back.
state_verdicts check_states(const filesystem& f, const writer& w, const fs::path& scratch,
                            const fs::path& base, const recorded_run& run)
{
    const disk_log& log = run.log;
    const std::size_t durable = durable_writes(run);
    state_verdicts verdicts;
    const fs::path image = scratch / "state.img";
    auto check = [&](const std::string& name, const std::function<bool(std::size_t)>& included,
                     bool holds_durable) {
        build_state(base, image, log, included);
        seen s = repair_and_read(f, image, read_back(w), with_acl(w), scratch);
        // A repair can fail for want of the machine (a loop device or mount
        // that a busy machine refuses for a moment): it is made once more,
        // from a fresh copy of the state, so that only a state that cannot
        // be repaired fails the row.
        if (!s.repaired) {
            std::printf("  %s: made again after: %s\n", name.c_str(), s.why.c_str());
            ++verdicts.repairs_made_again;
            build_state(base, image, log, included);
            s = repair_and_read(f, image, read_back(w), with_acl(w), scratch);
        }
        ++verdicts.states;
        if (!s.repaired) {
            verdicts.violations.push_back(name + ": the file system cannot be repaired: " + s.why);
            return;
        }
        const bool is_old = s.content == w.scenario.old_content;
        const bool is_new = s.content == w.scenario.new_content;
        if (!is_old && !is_new && !w.where.in_place)
            verdicts.violations.push_back(name + ": neither the old nor the new content ("
                                          + (s.content
                                                 ? std::to_string(s.content->size()) + " bytes"
                                                 : std::string("no file"))
                                          + ")");
        else if (holds_durable && !is_new)
            verdicts.violations.push_back(name + ": a reported success is undone");
        else if (is_new && with_acl(w) && s.acl != level_acl)
            verdicts.violations.push_back(name + ": the new content without the old ACL");
    };
    for (std::size_t k = 0; k <= log.writes.size(); ++k)
        check(
            "the first " + std::to_string(k) + " writes", [k](std::size_t i) { return i < k; },
            k >= durable);
    std::size_t stretch_start = 0;
    std::vector<std::size_t> ends = log.flushes;
    ends.push_back(log.writes.size());
    for (const std::size_t stretch_end : ends) {
        // A stretch of one write is covered by the prefixes.
        if (stretch_end - stretch_start > 1)
            for (std::size_t missing = stretch_start; missing < stretch_end; ++missing)
                check(
                    "the first " + std::to_string(stretch_end) + " writes but write "
                        + std::to_string(missing),
                    [=](std::size_t i) { return i < stretch_end && i != missing; },
                    missing >= durable);
        stretch_start = std::max(stretch_start, stretch_end);
    }
    return verdicts;
}

TEST_P(PowerCuts, NoStateLosesTheFileOrUndoesAReportedSuccess)
{
    SKIP_WITHOUT_MOUNTS();
    const filesystem& f = std::get<0>(GetParam());
    const std::vector<program_in_package> repair_tools =
        f.repaired_by_fsck ? e2fs_tools : std::vector<program_in_package>{};
    SKIP_UNLESS_MET(unless_installed(needs_of(f.format, repair_tools)));
    const writer& w = std::get<1>(GetParam());
    scratch_folder scratch;

    const fs::path base = make_base_image(f, w, scratch.path());
    const recorded_run run = record_run(f, w, scratch.path(), base);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    const state_verdicts verdicts = check_states(f, w, scratch.path(), base, run);

    // Phase 4: the figures CI prints, from the test's XML record, and the
    // verdict: no violation, or, for a careless writer, at least one.
    const disk_log& log = run.log;
    std::printf("powercut %s %s: %zu writes, %zu flushes, %d states checked, %zu violations\n",
                f.name, w.name, log.writes.size(), log.flushes.size(), verdicts.states,
                verdicts.violations.size());
    RecordProperty("writes", static_cast<int>(log.writes.size()));
    RecordProperty("flushes", static_cast<int>(log.flushes.size()));
    RecordProperty("states", verdicts.states);
    RecordProperty("violations", static_cast<int>(verdicts.violations.size()));
    RecordProperty("repairs_made_again", verdicts.repairs_made_again);
    RecordProperty("careless", w.careless ? 1 : 0);
    if (w.careless) {
        EXPECT_GT(verdicts.violations.size(), 0u) << "a careless writer went uncaught";
        for (std::size_t i = 0; i < verdicts.violations.size() && i < 3; ++i)
            std::printf("  caught, as expected: %s\n", verdicts.violations[i].c_str());
    } else {
        for (const std::string& v : verdicts.violations)
            ADD_FAILURE() << v;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, PowerCuts, testing::Combine(testing::ValuesIn(filesystems), testing::ValuesIn(writers)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

} // namespace
