// Fault injection: every system call of a normal run, in turn, fails once
// (ENOSPC for writes, EIO otherwise) and, in another run, is where the tool
// is killed. strace does the injecting below the C library, so that calls
// glibc makes on its own are reached too. Each run is checked against the
// rules in fault_rules.h, and a run that the C runtime could not start
// (status 127) must have changed nothing.
//
// Some calls have a fixed expected outcome as well: a failed flush, close
// or rename of the new file must fail the run, while a file system that
// cannot set a mode or owner, or flush a folder, must not. And in the clean
// run the new file is flushed before the rename, the folder after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <sys/xattr.h>

#include "built_tools.h"
#include "fault_rules.h"
#include "generic_posix.h"
#include "kept_properties.h"
#include "mounts.h"
#include "test_support.h"

namespace {

using ::operator<<;

using scenario = fault_scenario;

// What a traced call works on, where that decides its expected outcome.
enum class role { other, new_file, folder, rename };

struct call {
    std::string name;
    int occurrence;
    role on;
    std::string path = ""; // what an openat opened
};

// One system call of a traced run: its name, which call of that name it
// is, the fd it works on (its first argument, where that is a number), and
// strace's line for it.
struct traced_line {
    std::string name;
    int occurrence;
    std::string fd;
    std::string text;
};

// The system calls of one clean run of `tool` in `folder`, in order.
std::vector<traced_line> trace_clean_run(const std::string& tool, const fs::path& folder)
{
    const fs::path trace = folder.parent_path() / (folder.filename().string() + ".trace");
    const run_result traced =
        run_tool({"strace", "-f", "-qq", "-o", trace.string(), tool}, folder);
    EXPECT_EQ(traced.status, 0) << traced.err;
    std::vector<traced_line> calls;
    std::map<std::string, int> seen;
    std::istringstream lines(read_file(trace));
    fs::remove(trace);
    const std::regex syscall(R"(^(?:\d+ +)?([a-z_0-9]+)\((\d*))");
    std::string line;
    std::smatch match;
    while (std::getline(lines, line))
        if (std::regex_search(line, match, syscall))
            calls.push_back({match[1], ++seen[match[1]], match[2], line});
    return calls;
}

// The system calls of one clean run in order, each with its occurrence and
// its role: the fds of the temporary file and of the folder are followed
// from the openat that made them to their close.
std::vector<call> traced_calls(const scenario& s)
{
    const scenario_folder folder(s);
    const std::vector<traced_line> lines = trace_clean_run(s.tool, folder.path());

    // Where the rewrite must make its temporary file and flush: the folder
    // of the file that the target finally is (a link's target's folder).
    const fs::path final_folder = fs::canonical(folder.path() / s.target).parent_path();
    std::vector<call> calls;
    std::map<std::string, role> fds;
    // The folders open, by descriptor, for what is opened relative to them.
    std::map<std::string, fs::path> folders;
    const std::regex opened(R"re(openat\((AT_FDCWD|\d+), "([^"]*)", ([A-Z_|]+).*\) = (\d+))re");
    for (const traced_line& line : lines) {
        const std::string& name = line.name;
        role on = name.rfind("rename", 0) == 0 ? role::rename : role::other;
        if (fds.count(line.fd) && (name == "fsync" || name == "close" || name == "syncfs"))
            on = fds[line.fd];
        if (name == "close") {
            fds.erase(line.fd);
            folders.erase(line.fd);
        }
        std::smatch open_match;
        std::string path;
        if (std::regex_search(line.text, open_match, opened)) {
            const fs::path relative_to =
                folders.count(open_match[1]) ? folders[open_match[1]] : folder.path();
            const fs::path opened_path = fs::path(open_match[2].str()).is_absolute()
                ? fs::path(open_match[2].str())
                : relative_to / open_match[2].str();
            path = opened_path.string();
            const std::string flags = open_match[3];
            if (flags.find("O_DIRECTORY") != std::string::npos)
                folders[open_match[4]] = opened_path;
            // The folder held open to be flushed, not one only passed through.
            if (flags.find("O_DIRECTORY") != std::string::npos
                && flags.find("O_PATH") == std::string::npos)
                fds[open_match[4]] = on = role::folder;
            else if (flags.find("O_EXCL") != std::string::npos)
                fds[open_match[4]] = on = role::new_file;
        }
        calls.push_back({name, line.occurrence, on, path});
    }
    // The temporary file is hidden (a leading dot) and beside the final
    // file, and the folder flushed is that file's folder.
    for (const call& c : calls) {
        if (c.name != "openat" || (c.on != role::new_file && c.on != role::folder))
            continue;
        const fs::path opened_path = c.path;
        const fs::path in = c.on == role::folder ? opened_path : opened_path.parent_path();
        EXPECT_EQ(fs::canonical(in), final_folder) << c.path;
        if (c.on == role::new_file) {
            EXPECT_EQ(opened_path.filename().string().rfind('.', 0), 0u)
                << c.path << " is not hidden";
        }
    }
    return calls;
}

// The name of the call that renames the temporary file (rename, renameat
// or renameat2, as the C library makes it).
std::string rename_call_of(const std::vector<call>& calls)
{
    for (const call& c : calls)
        if (c.on == role::rename)
            return c.name;
    return "rename";
}

// Where in `calls` the first call named `name` in role `on` stands.
std::ptrdiff_t position(const std::vector<call>& calls, const std::string& name, role on)
{
    const auto found = std::find_if(calls.begin(), calls.end(),
                                    [&](const call& c) { return c.name == name && c.on == on; });
    return found == calls.end() ? -1 : found - calls.begin();
}

bool is_write_call(const std::string& name)
{
    return name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev";
}

// What the C runtime's start-up code exits with when it cannot start a
// program at all.
constexpr int runtime_start_failure = 127;

struct tally : fault_tally {
    int start_failures = 0;
};

// Runs the tool once with `injection` and checks the outcome.
void run_injected(const scenario& s, const std::string& injection, bool kill, tally& t,
                  expect expected = expect::any, bool says_not_supported = false)
{
    const scenario_folder folder(s);
    fault_run run;
    run.injection = injection;
    run.result =
        run_tool({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + injection, s.tool},
                 folder.path());
    if (run.result.status == runtime_start_failure) {
        // The C runtime could not start the program (the loader or the
        // thread set-up failed) and said so itself; main never ran.
        ++t.start_failures;
        if (target_content(s, folder.path()) != s.old_content)
            add_violation(t, s, run, "a failed start changed the target");
        return;
    }
    run.was_to_end = kill;
    // A signal ends a run without a word: a kill, or the loader crashing on
    // a failed call before main.
    run.ended = run.result.status > 128;
    run.may_be_unsaid = injection.rfind("write:", 0) == 0;
    run.removal_failed = injection.rfind("unlink", 0) == 0 && run.result.status != 0;
    run.expected = expected;
    run.said_not_supported = says_not_supported;
    check_fault_run(
        s, folder.path(), run, [&](const fs::path& where) { return run_tool(s.tool, where); }, t);
}

class FaultInjection : public testing::TestWithParam<scenario> {};

// A failed flush, close or rename of the new file, or a failed flush of the
// folder, must fail the run.
expect outcome_of_failing(const scenario& s, const call& c)
{
    // In place, the temporary file is only made and dropped again.
    if (s.in_place)
        return expect::any;
    const bool flush_or_close = c.name == "fsync" || c.name == "close" || c.name == "syncfs";
    if (c.on == role::rename || (c.on == role::new_file && flush_or_close)
        || (c.on == role::folder && c.name == "fsync"))
        return expect::failure;
    return expect::any;
}

// Errors that say "the file system cannot do this" rather than "it failed",
// where the rewrite must go on: each as (call, role, error).
const std::vector<std::tuple<std::string, role, std::string>> unsupported_errors = {
    {"fchmod", role::other, "ENOSYS"},
    {"fchmod", role::other, "EOPNOTSUPP"},
    {"fchown", role::other, "ENOSYS"},
    {"fchown", role::other, "EOPNOTSUPP"},
    {"fsync", role::folder, "EINVAL"},
    // Linux's vfat refuses a new file's default mode with EPERM; an old
    // file's mode that cannot be given sends it in place.
    {"fchmod", role::other, "EPERM"},
};

// Calls that cannot fail: an injected error there shows nothing that a real
// run could meet (a umask of -1 makes a new file's mode 0000). They are still
// killed at.
const std::set<std::string> calls_that_cannot_fail = {
    "umask",  "getpid",  "getppid", "getuid", "geteuid",
    "getgid", "getegid", "getpgrp", "gettid", "set_tid_address"};

TEST_P(FaultInjection, NoFailedOrKilledCallLosesTheFile)
{
    const scenario& s = GetParam();
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    // fakeroot's faked calls, under strace, say nothing of the tools.
    SKIP_UNLESS_MET(unless_real_file_modes());
    if (s.needs_mounts)
        SKIP_WITHOUT_MOUNTS();
    tally t;
    const std::vector<call> calls = traced_calls(s);
    for (const call& c : calls) {
        // The first execve is strace starting the tool, not the tool's own call.
        if (c.name == "execve")
            continue;
        const std::string when = ":when=" + std::to_string(c.occurrence);
        if (!calls_that_cannot_fail.count(c.name)) {
            run_injected(s, c.name + ":error=" + (is_write_call(c.name) ? "ENOSPC" : "EIO") + when,
                         false, t, outcome_of_failing(s, c));
            ++t.failed_calls;
        }
        run_injected(s, c.name + ":signal=KILL" + when, true, t);
        ++t.ends;
        for (const auto& [name, on, error] : unsupported_errors)
            if (c.name == name && c.on == on) {
                run_injected(s, name + ":error=" + error + when, false, t, expect::success, true);
                ++t.failed_calls;
            }
    }
    for (const std::string& name : s.calls_made)
        EXPECT_GE(position(calls, name, role::other), 0) << name << " is not in the trace";
    if (s.in_place) {
        // The rewritten bytes and the cut are on disk before the tool ends.
        std::ptrdiff_t last_change = -1;
        std::ptrdiff_t last_flush = -1;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The rewrite writes with pwrite; a write is the report's.
            if (calls[i].name == "pwrite64" || calls[i].name == "ftruncate")
                last_change = static_cast<std::ptrdiff_t>(i);
            if (calls[i].name == "fsync")
                last_flush = static_cast<std::ptrdiff_t>(i);
        }
        EXPECT_GE(last_change, 0);
        EXPECT_GT(last_flush, last_change) << "no fsync after the in-place rewrite";
    } else {
        // The new file is on disk before its name is, and the name after it.
        const std::ptrdiff_t file_flush = position(calls, "fsync", role::new_file);
        const std::ptrdiff_t rename =
            position(calls, calls.empty() ? "" : rename_call_of(calls), role::rename);
        const std::ptrdiff_t folder_flush = position(calls, "fsync", role::folder);
        EXPECT_GE(file_flush, 0);
        EXPECT_LT(file_flush, rename);
        EXPECT_LT(rename, folder_flush);
    }
    std::printf("%s: %d runs with a failed call (%d of them stopped the runtime before main, "
                "%d with a fixed expected outcome), %d runs killed at a call, %zu violations\n",
                s.name, t.failed_calls, t.start_failures, t.expected_outcomes, t.ends,
                t.violations.size());
    // The figures CI prints, from the test's XML record.
    RecordProperty("failed_calls", t.failed_calls);
    RecordProperty("start_failures", t.start_failures);
    RecordProperty("expected_outcomes", t.expected_outcomes);
    RecordProperty("kills", t.ends);
    RecordProperty("violations", static_cast<int>(t.violations.size()));
    EXPECT_GT(t.failed_calls, 0);
    for (const std::string& v : t.violations)
        ADD_FAILURE() << v;
}

// tilepatch on the standard level and tile source in the setup `where`,
// with `more` done to the folder before it and `more_names` beside them
// afterwards.
scenario tilepatch_scenario(
    const char* name, const setup& where,
    folder_change more = [](const fs::path&, mount_stack&) {},
    std::vector<std::string> more_names = {})
{
    return fault_scenario_of(standard("tilepatch"), name, TILEPATCH_PATH, posix_line_end, where,
                             std::move(more), more_names);
}

// The level a container's volume makes: volume/level1.pln bind-mounted
// over level1.pln.
void mount_level_as_volume(const fs::path& folder, mount_stack& mounts)
{
    fs::create_directory(folder / "volume");
    fs::rename(folder / "level1.pln", folder / "volume" / "level1.pln");
    write_file(folder / "level1.pln", "");
    mounts.mount({"mount", "--bind", (folder / "volume" / "level1.pln").string(),
                  (folder / "level1.pln").string()},
                 folder / "level1.pln");
}

// A level bind-mounted over its name is a mount point, which a rename
// cannot replace: it is rewritten in place, and needs mounts.
scenario bind_mounted(scenario s)
{
    s.in_place = true;
    s.needs_mounts = true;
    return s;
}

// A level that carries an ACL and a user attribute, owned by another user,
// or whose folder's default ACL the new file would take: the rewrite must
// keep exactly what the old file had.
scenario carrying(scenario s, std::vector<std::string> calls_made)
{
    // A generic build knows no extended attributes: it keeps the mode and
    // owner alone, and makes none of their calls.
    s.keeps_what_it_carried = !generic_posix_build;
    if (!generic_posix_build)
        s.calls_made = std::move(calls_made);
    return s;
}

// Before the "with_acl" setup gives the ACL.
void give_owner_and_attribute(const fs::path& folder, mount_stack&)
{
    if (running_as_root())
        hand_to_unprivileged(folder / "level1.pln");
    set_attribute(folder / "level1.pln", "user.tiletools.note", patterned(300, 2));
}

void give_default_acl_to_folder(const fs::path& folder, mount_stack&)
{
    set_attribute(folder / "level1.pln", "user.tiletools.note", patterned(300, 2));
    set_attribute(folder, "system.posix_acl_default", default_acl_with_named_user());
}

// A string as strace prints it (\303, \x, \\ and \" escapes), unescaped.
std::string unescaped(const std::string& printed)
{
    std::string text;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] != '\\' || i + 1 == printed.size()) {
            text += printed[i];
            continue;
        }
        const char next = printed[++i];
        if (next == 'x' && i + 2 < printed.size()) {
            text += static_cast<char>(std::stoi(printed.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (next >= '0' && next <= '7') {
            std::size_t digits = 1;
            while (digits < 3 && i + digits < printed.size() && printed[i + digits] >= '0'
                   && printed[i + digits] <= '7')
                ++digits;
            text += static_cast<char>(std::stoi(printed.substr(i, digits), nullptr, 8));
            i += digits - 1;
        } else {
            text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        }
    }
    return text;
}

// The length of the UTF-8 sequence that starts with `c`; 0 where none does.
std::size_t utf8_sequence_length(unsigned char c)
{
    if (c < 0x80)
        return 1;
    if ((c >> 5) == 0x6)
        return 2;
    if ((c >> 4) == 0xE)
        return 3;
    if ((c >> 3) == 0x1E)
        return 4;
    return 0;
}

// Whether `text` is valid UTF-8.
bool valid_utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[i]));
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// A level that links to a file whose name is 247 to 255 bytes long, the
// names where the temporary file's ".NAME.XXXXXX" must be cut: each is
// still renamed (a new file), and the temporary name the trace shows is
// hidden, fits a name, and is valid UTF-8, also where the name is made of
// two-byte characters.
struct long_name_case {
    const char* name;
    const char* character; // what the name is made of
};

class LongNames : public testing::TestWithParam<long_name_case> {};

TEST_P(LongNames, AreRenamedThroughAHiddenValidTemporaryName)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    const std::string character = GetParam().character;
    for (std::size_t length = 247; length <= 255; ++length) {
        SCOPED_TRACE(length);
        std::string name;
        while (name.size() + character.size() <= length)
            name += character;
        name.append(length - name.size(), 'x');
        scratch_folder scratch;
        const fs::path folder = scratch / "data";
        fs::create_directory(folder);
        lay_out(standard("tilepatch"), folder);
        fs::rename(folder / "level1.pln", folder / name);
        fs::create_symlink(name, folder / "level1.pln");
        const ino_t before = stat_of(folder / name).st_ino;

        std::string temporary;
        const std::regex created(R"re(openat\((?:AT_FDCWD|\d+), "([^"]*)", [A-Z_|]*O_EXCL)re");
        for (const traced_line& line : trace_clean_run(TILEPATCH_PATH, folder)) {
            std::smatch m;
            if (std::regex_search(line.text, m, created))
                temporary = fs::path(unescaped(m[1].str())).filename().string();
        }

        EXPECT_FALSE(temporary.empty()) << "no temporary file: rewritten in place";
        EXPECT_EQ(temporary.rfind('.', 0), 0u) << temporary;
        EXPECT_LE(temporary.size(), 255u);
        EXPECT_TRUE(valid_utf8(temporary)) << temporary;
        EXPECT_NE(stat_of(folder / name).st_ino, before) << "not renamed";
        EXPECT_SAME_BYTES(read_file(folder / name), standard("tilepatch").new_content);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, LongNames,
                         testing::Values(long_name_case{"ascii", "L"},
                                         long_name_case{"two_byte_characters", "\xc3\xa9"}),
                         row_name());

// A rewrite in place (a hard-linked 6000-byte level) that fails once it has
// begun: its first write (a full disk), the cut of the old tail, or the
// flush after it. The old bytes go back: both links hold the old level, and
// the run says it failed.
struct in_place_failure_case {
    const char* name;
    const char* fault; // strace's inject=
};

const in_place_failure_case in_place_failure_cases[] = {
    {"first_write", "pwrite64:error=ENOSPC:when=1"},
    {"cut_of_the_tail", "ftruncate:error=EIO:when=1"},
    {"flush_after_the_write", "fsync:error=EIO:when=1"},
};

class InPlaceFailures : public testing::TestWithParam<in_place_failure_case> {};

TEST_P(InPlaceFailures, LeaveTheLevelWhole)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    if (tools_run_under_emulator())
        GTEST_SKIP() << "strace would trace qemu-user's own calls";
    const scenario s = hard_linked_scenario("tilepatch", "tilepatch_hard_linked_6000_bytes",
                                            TILEPATCH_PATH, posix_line_end, 6000);
    const scenario_folder folder(s);

    const run_result r = run_tool({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                   std::string("inject=") + GetParam().fault, s.tool},
                                  folder.path());

    EXPECT_EQ(r.status, tilepatch_facts.failure_status) << r.err;
    EXPECT_EQ(r.out, "Unable to write level1.pln" + posix_line_end);
    EXPECT_SAME_BYTES(read_file(folder / "level1.pln"), *s.old_content);
    EXPECT_SAME_BYTES(read_file(folder / second_name("level1.pln")), *s.old_content);
}

INSTANTIATE_TEST_SUITE_P(Faults, InPlaceFailures, testing::ValuesIn(in_place_failure_cases),
                         row_name());

// The direct creation of a missing empty.til in an append-only folder,
// where no temporary file may be made, is as durable as the rename: the
// file is flushed after its write, and the folder after the file.
TEST(AppendOnlyFolder, ADirectCreationIsFlushedFileFirst)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}, {"chattr", "e2fsprogs"}}));
    SKIP_UNLESS_MET(unless_root("chattr +a"));
    scratch_folder scratch;
    const fs::path folder = scratch / "data";
    fs::create_directory(folder);
    if (run_tool({"chattr", "+a", folder.string()}, scratch.path()).status != 0)
        SKIP_UNLESS_MET("needs a file system with inode flags (chattr +a)");
    if (generic_posix_build) {
        // A generic build cannot tell the flag: its temporary file can then
        // be neither renamed nor removed, and the run says so.
        const run_result r = run_tool(ZEROFILL_PATH, folder);
        run_tool({"chattr", "-a", folder.string()}, scratch.path());
        EXPECT_EQ(r.status, zerofill_facts.failure_status);
        EXPECT_EQ(said_by(zerofill_facts, r), "Unable to write empty.til\n");
        const std::vector<std::string> names = names_in(folder);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind(".empty.til.", 0), 0u) << names[0];
        return;
    }
    const std::vector<traced_line> lines = trace_clean_run(ZEROFILL_PATH, folder);
    run_tool({"chattr", "-a", folder.string()}, scratch.path());

    std::string created_fd;
    std::string folder_fd;
    std::vector<std::string> order;
    const std::regex opened(R"re(openat\((?:AT_FDCWD|\d+), "([^"]*)", ([A-Z_|]+).*\) = (\d+))re");
    for (const traced_line& line : lines) {
        std::smatch m;
        if (std::regex_search(line.text, m, opened)) {
            if (m[1] == "empty.til" && m[2].str().find("O_EXCL") != std::string::npos)
                created_fd = m[3];
            if (m[2].str().find("O_DIRECTORY") != std::string::npos
                && m[2].str().find("O_PATH") == std::string::npos)
                folder_fd = m[3];
        }
        if (!created_fd.empty() && line.fd == created_fd
            && (is_write_call(line.name) || line.name == "fsync"))
            order.push_back(line.name == "fsync" ? "file fsync" : "file write");
        if (!folder_fd.empty() && line.fd == folder_fd && line.name == "fsync")
            order.push_back("folder fsync");
    }
    EXPECT_FALSE(created_fd.empty()) << "empty.til was not created directly";
    EXPECT_EQ(order, (std::vector<std::string>{"file write", "file fsync", "folder fsync"}));
    EXPECT_SAME_BYTES(read_file(folder / "empty.til"), blank);
}

// Ctrl-C, a hang-up or kill's SIGTERM as the temporary file's create
// returns, or while it is written, flushed or renamed: the tool removes it
// and ends as the signal asks,
// leaving the old file, or, once the rename is made, the new one. Under
// nohup a hang-up is ignored, as the tool found it: the run goes on to the
// end.
struct signal_case {
    std::string name;
    const char* scenario;
    const char* at; // "open", "write", "fsync" or "rename": of the temporary file
    const char* signal;
    int status;
    bool under_nohup = false;
};

// The occurrence of the temporary file's call `at` in `calls`: its create,
// its first write, its fsync, or the rename.
int occurrence_of(const std::vector<call>& calls, const std::string& at)
{
    const std::ptrdiff_t created = position(calls, "openat", role::new_file);
    for (std::size_t i = created < 0 ? calls.size() : static_cast<std::size_t>(created);
         i < calls.size(); ++i) {
        const call& c = calls[i];
        if ((at == "open" && c.name == "openat" && c.on == role::new_file)
            || (at == "write" && c.name == "pwrite64")
            || (at == "fsync" && c.name == "fsync" && c.on == role::new_file)
            || (at == "rename" && c.on == role::rename))
            return c.occurrence;
    }
    return 0;
}

// Each signal at each of the four calls, for each standard scenario.
std::vector<signal_case> signal_cases()
{
    std::vector<signal_case> cases;
    for (const char* scenario : {"tilepatch", "zerofill_replacing", "zerofill_creating"})
        for (const char* at : {"open", "write", "fsync", "rename"})
            for (const auto& [signal, status] : std::initializer_list<std::pair<const char*, int>>{
                     {"INT", 130}, {"TERM", 143}, {"HUP", 129}})
                cases.push_back({std::string(scenario) + "_" + at + "_" + signal, scenario, at,
                                 signal, status});
    for (const standard_scenario& start : standard_scenarios())
        cases.push_back({std::string(start.name) + "_write_HUP_under_nohup", start.name, "write",
                         "HUP", 0, true});
    return cases;
}

class SignalsDuringTheReplace : public testing::TestWithParam<signal_case> {};

TEST_P(SignalsDuringTheReplace, RemoveTheTemporaryFileAndEndAsTheSignalAsks)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    const signal_case& c = GetParam();
    const standard_scenario& start = standard(c.scenario);
    const scenario s = fault_scenario_of(start, c.name.c_str(), built(start.tool), posix_line_end);
    const std::vector<call> calls = traced_calls(s);
    const int occurrence = occurrence_of(calls, c.at);
    ASSERT_GT(occurrence, 0) << "the clean run makes no " << c.at << " of its temporary file";
    const std::string at = c.at;
    std::string name = at;
    if (at == "open")
        name = "openat";
    if (at == "write")
        name = "pwrite64";
    if (at == "rename")
        name = rename_call_of(calls);
    const scenario_folder folder(s);

    std::vector<std::string> command{"strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "inject=" + name + ":signal=" + c.signal
                                         + ":when=" + std::to_string(occurrence)};
    if (c.under_nohup)
        command.push_back("nohup");
    command.push_back(s.tool);

    const run_result r = run_tool(command, folder.path());

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const bool ends_new = c.at == std::string("rename") || c.under_nohup;
    EXPECT_EQ(names_in(folder.path()),
              ends_new || start.old_content ? start.names : std::vector<std::string>{})
        << "a temporary file is left";
    const std::optional<bytes> content = target_content(s, folder.path());
    if (ends_new) {
        EXPECT_SAME_BYTES(content, std::optional<bytes>(start.new_content));
    } else {
        EXPECT_SAME_BYTES(content, start.old_content);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsDuringTheReplace, testing::ValuesIn(signal_cases()),
                         row_name());

// A rename refused as a mount point's is (EBUSY) or another mount's
// (EXDEV), whose temporary file then cannot be removed either (EIO: a
// share's client that has failed), or whose removal answers ENOENT though
// the file is there (a FUSE daemon or a network file system can): the run
// must say so rather than go on to the rewrite in place and end well. The
// temporary file stays where every removal fails; after a lone ENOENT, the
// removal as the run ends takes it.
struct unremovable_case {
    const char* name;
    const char* rename_error;
    const char* removal_fault; // strace's inject= for unlink and unlinkat
    bool temporary_stays;
};

const unremovable_case unremovable_cases[] = {
    {"rename_busy_removal_eio", "EBUSY", "error=EIO", true},
    {"rename_exdev_first_removal_says_enoent", "EXDEV", "error=ENOENT:when=1", false},
};

class UnremovableTemporaryFiles : public testing::TestWithParam<unremovable_case> {};

TEST_P(UnremovableTemporaryFiles, AfterARefusedRenameFailTheRun)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    if (tools_run_under_emulator())
        GTEST_SKIP() << "strace would trace qemu-user's own calls";
    const unremovable_case& c = GetParam();
    for (const standard_scenario& start : standard_scenarios()) {
        SCOPED_TRACE(start.name);
        scratch_folder folder;
        lay_out(start, folder.path());

        const run_result r = run_tool(
            {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
             std::string("inject=rename,renameat,renameat2:error=") + c.rename_error, "-e",
             std::string("inject=unlink,unlinkat:") + c.removal_fault, built(start.tool)},
            folder.path());

        EXPECT_EQ(r.status, start.tool.failure_status) << r.out << r.err;
        EXPECT_EQ(said_by(start.tool, r), "Unable to write " + std::string(start.target) + "\n");
        EXPECT_SAME_BYTES(start.old_content
                              ? std::optional<bytes>(read_file(folder / start.target))
                              : std::nullopt,
                          start.old_content);
        std::vector<std::string> left =
            start.old_content ? start.names : std::vector<std::string>{};
        std::vector<std::string> names = names_in(folder.path());
        ASSERT_EQ(names.size(), left.size() + (c.temporary_stays ? 1 : 0))
            << "a temporary file left, or not, or more than one";
        EXPECT_TRUE(std::includes(names.begin(), names.end(), left.begin(), left.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, UnremovableTemporaryFiles, testing::ValuesIn(unremovable_cases),
                         row_name());

// A look at the name right after a rename that reported success, which a
// FUSE daemon or a network file system can answer ENOENT for a file that is
// there: for a missing empty.til, the file then made directly finds the
// name taken, by the very file written, and the run succeeds.
TEST(LyingLooks, AfterTheRenameFindTheWrittenFileAtLast)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    if (tools_run_under_emulator())
        GTEST_SKIP() << "strace would trace qemu-user's own calls";
    const standard_scenario& start = standard("zerofill_creating");
    scratch_folder traced;
    lay_out(start, traced.path());
    // The first call after the rename that names empty.til: the look.
    const std::vector<traced_line> lines = trace_clean_run(built(start.tool), traced.path());
    const auto renamed = std::find_if(lines.begin(), lines.end(), [](const traced_line& l) {
        return l.name.rfind("rename", 0) == 0;
    });
    const auto look = std::find_if(renamed, lines.end(), [](const traced_line& l) {
        return l.name.rfind("rename", 0) != 0 && l.text.find("\"empty.til\"") != std::string::npos;
    });
    ASSERT_NE(look, lines.end()) << "no look at empty.til after the rename";
    scratch_folder folder;
    lay_out(start, folder.path());

    const run_result r = run_tool(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
         "inject=" + look->name + ":error=ENOENT:when=" + std::to_string(look->occurrence),
         built(start.tool)},
        folder.path());

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(said_by(start.tool, r), "");
    EXPECT_SAME_BYTES(read_file(folder / "empty.til"), start.new_content);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"empty.til"});
}

// The first open of an existing empty.til answered ENOENT falsely: zerofill
// takes it for missing, and its rename replaces nothing (renameat2's
// RENAME_NOREPLACE), so it starts once more over the file there, which
// keeps its mode and attributes. A generic build has no such rename, and
// renames over it as over a missing file.
TEST(LyingLooks, AtAnExistingFileReplaceItAsOne)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    if (tools_run_under_emulator())
        GTEST_SKIP() << "strace would trace qemu-user's own calls";
    const standard_scenario& start = standard("zerofill_replacing");
    const auto lay_out_tagged = [&](const fs::path& folder) {
        lay_out(start, folder);
        fs::permissions(folder / "empty.til", static_cast<fs::perms>(0640));
        if (setxattr((folder / "empty.til").c_str(), "user.tag", "kept", 4, 0) != 0)
            fail_with_errno("setxattr user.tag");
    };
    scratch_folder traced;
    lay_out_tagged(traced.path());
    const std::vector<traced_line> lines = trace_clean_run(built(start.tool), traced.path());
    const auto open = std::find_if(lines.begin(), lines.end(), [](const traced_line& l) {
        return l.name == "openat" && l.text.find("\"empty.til\"") != std::string::npos;
    });
    ASSERT_NE(open, lines.end()) << "the clean run opens no empty.til";
    scratch_folder folder;
    lay_out_tagged(folder.path());

    const run_result r = run_tool(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
         "inject=openat:error=ENOENT:when=" + std::to_string(open->occurrence), built(start.tool)},
        folder.path());

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_SAME_BYTES(read_file(folder / "empty.til"), start.new_content);
    EXPECT_EQ(names_in(folder.path()), start.names);
    if (!generic_posix_build) {
        EXPECT_EQ(stat_of(folder / "empty.til").st_mode & 07777, 0640u);
        char tag[8] = {};
        EXPECT_EQ(getxattr((folder / "empty.til").c_str(), "user.tag", tag, sizeof tag), 4)
            << "its attribute is lost";
    }
}

// A folder that takes no new file, as the temporary file's create says:
// the user's inode quota is used up (EDQUOT; this kernel has no quotas, so
// strace says it), or the folder is encrypted and its key is not loaded
// (ENOKEY). An existing file is rewritten in place, a missing one cannot be
// opened.
struct no_new_file_case {
    std::string name;
    const char* scenario;
    const char* error;
};

std::vector<no_new_file_case> no_new_file_cases()
{
    std::vector<no_new_file_case> cases;
    for (const standard_scenario& start : standard_scenarios())
        for (const char* error : {"EDQUOT", "ENOKEY"})
            cases.push_back({std::string(start.name) + "_" + error, start.name, error});
    return cases;
}

class NoNewFileHere : public testing::TestWithParam<no_new_file_case> {};

TEST_P(NoNewFileHere, RewritesAnExistingFileInPlaceAndCannotOpenAMissingOne)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    const no_new_file_case& c = GetParam();
    const standard_scenario& start = standard(c.scenario);
    const scenario s = fault_scenario_of(start, c.name.c_str(), built(start.tool), posix_line_end);
    const std::vector<call> calls = traced_calls(s);
    const std::ptrdiff_t created = position(calls, "openat", role::new_file);
    ASSERT_GE(created, 0) << "the clean run makes no temporary file";
    const scenario_folder folder(s);
    const fs::path target = folder / s.target;
    const ino_t before = start.old_content ? stat_of(target).st_ino : 0;

    const run_result r =
        run_tool({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                  "inject=openat:error=" + std::string(c.error) + ":when="
                      + std::to_string(calls[static_cast<std::size_t>(created)].occurrence),
                  s.tool},
                 folder.path());

    EXPECT_EQ(said_elsewhere(start.tool, r), "");
    if (start.old_content) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(said_by(start.tool, r), start.tool.report);
        EXPECT_SAME_BYTES(read_file(target), start.new_content);
        EXPECT_EQ(stat_of(target).st_ino, before) << "not rewritten in place";
        EXPECT_EQ(names_in(folder.path()), start.names);
    } else {
        EXPECT_EQ(r.status, start.tool.failure_status);
        EXPECT_EQ(said_by(start.tool, r), "Unable to open " + s.target + "\n");
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, NoNewFileHere, testing::ValuesIn(no_new_file_cases()),
                         row_name());

// A drop box (0333): the folder cannot be opened to flush the rename, so
// the rename is made durable by flushing the folder's whole file system. Run
// as a user whom the folder's mode binds, over an existing level and for a
// missing empty.til.
class FolderFlush : public testing::TestWithParam<const char*> {};

TEST_P(FolderFlush, AFolderThatCannotBeReadIsFlushedThroughItsFileSystem)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    const standard_scenario& s = standard(GetParam());
    scratch_folder scratch;
    const fs::path folder = scratch / "drop-box";
    fs::create_directory(folder);
    lay_out(s, folder);
    const fs::path trace = scratch / "trace";
    if (running_as_root())
        hand_to_unprivileged(scratch.path());
    make_drop_box(folder);

    run_options as_user;
    as_user.unprivileged = true;
    const run_result r = run_tool({"strace", "-f", "-qq", "-e", "trace=syncfs,fsync,sync", "-o",
                                   trace.string(), runnable_by_all(built(s.tool))},
                                  folder, as_user);
    fs::permissions(folder, fs::perms::owner_read, fs::perm_options::add);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(folder / s.target), s.new_content);
    const std::string traced = read_file(trace);
    const bool synced_all = std::regex_search(traced, std::regex(R"((^|\s)sync\(\))"));
    if (!generic_posix_build) {
        EXPECT_NE(traced.find("syncfs("), std::string::npos)
            << "the rename in an unreadable folder is not flushed:\n"
            << traced;
        return;
    }
    // A generic build cannot flush one file system: an existing level is
    // rewritten in place, which its own fsync makes durable, and a missing
    // file is created directly, its name made durable by sync().
    EXPECT_EQ(traced.find("syncfs("), std::string::npos) << traced;
    EXPECT_NE(traced.find("fsync("), std::string::npos) << traced;
    EXPECT_EQ(synced_all, !s.old_content.has_value())
        << "a missing file's name in an unreadable folder is not flushed:\n"
        << traced;
}

INSTANTIATE_TEST_SUITE_P(Tools, FolderFlush, testing::Values("tilepatch", "zerofill_creating"),
                         [](const auto& info) { return std::string(info.param); });

// Which call, by name and occurrence, opens the level's final file,
// opened.pln, for writing in a clean traced run of tilepatch in `folder`.
std::pair<std::string, int> call_opening_the_final_file(const fs::path& folder)
{
    for (const traced_line& line : trace_clean_run(TILEPATCH_PATH, folder))
        if (line.text.find("\"opened.pln\", O_RDONLY") != std::string::npos)
            return {line.name, line.occurrence};
    return {"", 0};
}

// The process id of the line in strace's log `log` that says the tracee
// stopped, once it is there, or 0 when it is not there within `limit`.
pid_t stopped_tracee(const fs::path& log, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::regex stopped(R"((\d+) +--- stopped by SIGSTOP ---)");
    std::smatch match;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = fs::exists(log) ? read_file(log) : "";
        if (std::regex_search(text, match, stopped))
            return static_cast<pid_t>(std::stoi(match[1]));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// level1.pln links to opened.pln. After the tool has found the level
// through the link and opened it, the link is repointed at a read-only
// other.pln (strace stops the tool right after the open). The tool must
// rewrite the file it opened, in the folder it found it in, and leave the
// one it never opened alone: a path resolved again would lead to other.pln.
TEST(RepointedLink, TheFileOpenedIsTheOneRewritten)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    scratch_folder scratch;
    const fs::path folder = scratch / "level";
    const bytes other = patterned(4096, 7);
    const auto set_up = [&] {
        fs::remove_all(folder);
        fs::create_directory(folder);
        lay_out(standard("tilepatch"), folder);
        fs::rename(folder / "level1.pln", folder / "opened.pln");
        fs::create_symlink("opened.pln", folder / "level1.pln");
        write_file(folder / "other.pln", other);
        fs::permissions(folder / "other.pln",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    };
    set_up();
    // Named variables, not a structured binding: a lambda below uses them,
    // and C++17 lets no lambda capture a binding.
    const std::pair<std::string, int> opening = call_opening_the_final_file(folder);
    const std::string& name = opening.first;
    const int occurrence = opening.second;
    ASSERT_FALSE(name.empty()) << "no call opens the final file in the trace";
    set_up();

    const fs::path log = scratch / "stops";
    run_options limited;
    limited.time_limit_seconds = 120;
    std::future<run_result> run = std::async(std::launch::async, [&] {
        return run_tool({"strace", "-f", "-qq", "-o", log.string(), "-e", "trace=" + name, "-e",
                         "signal=SIGSTOP", "-e",
                         "inject=" + name + ":signal=STOP:when=" + std::to_string(occurrence),
                         TILEPATCH_PATH},
                        folder, limited);
    });
    const pid_t tool = stopped_tracee(log, std::chrono::seconds(60));
    if (tool != 0) {
        fs::create_symlink("other.pln", folder / "level1.pln.next");
        fs::rename(folder / "level1.pln.next", folder / "level1.pln");
        kill(tool, SIGCONT);
    }
    const run_result r = run.get();
    ASSERT_NE(tool, 0) << "the tool did not stop after opening the level:\n" << read_file(log);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_SAME_BYTES(read_file(folder / "opened.pln"), standard("tilepatch").new_content)
        << "the file opened was not rewritten";
    EXPECT_SAME_BYTES(read_file(folder / "other.pln"), other)
        << "a file never opened was replaced";
    EXPECT_EQ(fs::read_symlink(folder / "level1.pln"), "other.pln");
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"level1.pln", "opened.pln", "other.pln", "tiles.pln"}));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FaultInjection,
    testing::Values(carrying(tilepatch_scenario("tilepatch_with_acl_and_attribute",
                                                setup_named("with_acl"), give_owner_and_attribute),
                             {"flistxattr", "fgetxattr", "fsetxattr"}),
                    // The new file's ACL from the folder is taken off again.
                    carrying(tilepatch_scenario("tilepatch_under_default_acl",
                                                setup_named("plain"), give_default_acl_to_folder),
                             {"flistxattr", "fgetxattr", "fsetxattr", "fremovexattr"}),
                    tilepatch_scenario("tilepatch", setup_named("plain"),
                                       [](const fs::path& folder, mount_stack&) {
                                           // Another owner, so that the owner is set too.
                                           if (running_as_root())
                                               hand_to_unprivileged(folder / "level1.pln");
                                       }),
                    // In place: the new bytes, then the cut of a longer file's tail,
                    // or a shorter one grown.
                    hard_linked_scenario("tilepatch", "tilepatch_hard_linked", TILEPATCH_PATH,
                                         posix_line_end),
                    hard_linked_scenario("tilepatch", "tilepatch_hard_linked_6000_bytes",
                                         TILEPATCH_PATH, posix_line_end, 6000),
                    // The temporary file and the flush belong to the subfolder, where
                    // the rename happens.
                    tilepatch_scenario("tilepatch_linked_into_subfolder",
                                       setup_named("linked_into_subfolder")),
                    bind_mounted(tilepatch_scenario("tilepatch_bind_mounted", setup_named("plain"),
                                                    mount_level_as_volume, {"volume"})),
                    fault_scenario_of(standard("zerofill_replacing"), "zerofill_replacing",
                                      ZEROFILL_PATH, posix_line_end),
                    hard_linked_scenario("zerofill_replacing", "zerofill_hard_linked_3000_bytes",
                                         ZEROFILL_PATH, posix_line_end),
                    fault_scenario_of(standard("zerofill_creating"), "zerofill_creating",
                                      ZEROFILL_PATH, posix_line_end)),
    row_name());

// Whether a traced call reads a file of /proc: a system table, not the
// magic link of a descriptor the tool holds (/proc/self/fd/N), through which
// it opens its held level again.
bool reads_a_system_table(const traced_line& line)
{
    return line.text.find("\"/proc/") != std::string::npos
        && line.text.find("\"/proc/self/fd/") == std::string::npos;
}

// A plain rewrite takes its facts from what is already open: it reads no
// file of /proc and lists no folder, so that its cost does not grow with
// the machine's mounts or the folder's entries.
TEST(PlainRuns, ReadNoSystemTableAndListNoFolder)
{
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}}));
    if (tools_run_under_emulator())
        GTEST_SKIP() << "strace would trace qemu-user's own calls";
    for (const standard_scenario& s : standard_scenarios()) {
        SCOPED_TRACE(s.name);
        scratch_folder folder;
        lay_out(s, folder.path());
        for (const traced_line& line : trace_clean_run(built(s.tool), folder.path())) {
            EXPECT_FALSE(reads_a_system_table(line)) << line.text;
            EXPECT_NE(line.name.rfind("getdents", 0), 0u) << line.text;
        }
    }
}

// On FUSE the kernel names the one mount's subtype (statmount), so a run
// there reads no mount table either, however many mounts the machine has.
// Such a folder may ignore case, and is read for the name it lists.
TEST(PlainRuns, OnFuseReadNoSystemTable)
{
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed({{"strace", "strace"}, {"bindfs", "bindfs"}}));
    for (const standard_scenario& s : standard_scenarios()) {
        SCOPED_TRACE(s.name);
        scratch_folder scratch;
        mount_stack mounts;
        const fs::path folder = mount_bindfs(scratch.path(), mounts);
        lay_out(s, folder);
        for (const traced_line& line : trace_clean_run(built(s.tool), folder)) {
            EXPECT_FALSE(reads_a_system_table(line)) << line.text;
        }
    }
}

} // namespace
