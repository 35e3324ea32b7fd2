// Fault injection for the Windows tools, under wine. Copies of the tools
// linked from the same objects plus a test-only hook (win32_fault_hook.cpp)
// list the calls into KERNEL32 that the tools' own code makes while main
// runs; then every occurrence of every such call, in turn, fails once (its
// documented failure value, with ERROR_DISK_FULL for WriteFile,
// ERROR_ACCESS_DENIED and, in another run, ERROR_SHARING_VIOLATION for
// CreateFileW, ERROR_IO_DEVICE otherwise) and, in another run, is where the
// process ends, as a crash would end it. Each run is checked against the
// rules in fault_rules.h, as on POSIX.
//
// Further cases: a sharing violation that passes, one that persists and one
// that persists while the in-place write fails; what a rewrite keeps
// (attributes, creation time); and failing console calls, which must end
// the key wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "test_support.h"
#include "fault_rules.h"
#include "hook_protocol.h"
#include "wine_runner.h"

namespace {

using ::operator<<;

const std::string tilepatch_exe = TILEPATCH_EXE;
const std::string zerofill_exe = ZEROFILL_EXE;
const std::string tilepatch_hooked = TILEPATCH_HOOKED_EXE;
const std::string zerofill_hooked = ZEROFILL_HOOKED_EXE;

constexpr int ended_at_call = static_cast<int>(hook_protocol::ended_at_call);
// The Windows error numbers the rows inject, as winerror.h names them.
constexpr unsigned long error_access_denied = 5;
constexpr unsigned long error_sharing_violation = 32;
constexpr unsigned long error_lock_violation = 33;
// What Windows says to a move over, or a cut of, a file that another
// program maps; wine never says it.
constexpr unsigned long error_user_mapped_file = 1224;
constexpr unsigned long error_invalid_owner = 1307;

// The hook's settings for one run: the environment it reads.
struct hook_settings {
    std::string log;
    std::string fail;
    std::string end;
    std::string console_event;
    std::string added_attributes;
    std::string protected_dacl;
    std::string ntfs_streams;
    std::string ctrl_event;
    std::string move;
    std::string pause;
};

hook_settings logging_to(const fs::path& log)
{
    hook_settings h;
    h.log = log.string();
    return h;
}

hook_settings failing(const std::string& spec)
{
    hook_settings h;
    h.fail = spec;
    return h;
}

hook_settings ending_at(const std::string& spec)
{
    hook_settings h;
    h.end = spec;
    return h;
}

// Each setting with the variable that carries it to the hook.
const std::pair<const char*, std::string hook_settings::*> hook_variables[] = {
    {hook_protocol::log_variable, &hook_settings::log},
    {hook_protocol::fail_variable, &hook_settings::fail},
    {hook_protocol::end_variable, &hook_settings::end},
    {hook_protocol::console_event_variable, &hook_settings::console_event},
    {hook_protocol::added_attributes_variable, &hook_settings::added_attributes},
    {hook_protocol::protected_dacl_variable, &hook_settings::protected_dacl},
    {hook_protocol::ntfs_streams_variable, &hook_settings::ntfs_streams},
    {hook_protocol::ctrl_event_variable, &hook_settings::ctrl_event},
    {hook_protocol::move_variable, &hook_settings::move},
    {hook_protocol::pause_variable, &hook_settings::pause},
};

// Sets the hook's environment for the runs made while it lives.
class hook_environment {
public:
    explicit hook_environment(const hook_settings& h)
    {
        for (const auto& [name, setting] : hook_variables) {
            if ((h.*setting).empty())
                unsetenv(name);
            else
                setenv(name, (h.*setting).c_str(), 1);
        }
    }
    ~hook_environment()
    {
        for (const auto& variable : hook_variables)
            unsetenv(variable.first);
    }
    hook_environment(const hook_environment&) = delete;
    hook_environment& operator=(const hook_environment&) = delete;
};

run_result run_under_wine(const std::string& exe, const fs::path& folder, const hook_settings& h)
{
    const hook_environment environment(h);
    return ::run_under_wine(exe, folder);
}

struct logged_call {
    std::string name;
    int occurrence;
    std::string detail;
};

// The calls a hooked run logged in `log`, in order.
std::vector<logged_call> read_call_log(const fs::path& log)
{
    std::vector<logged_call> calls;
    if (!fs::exists(log))
        return calls;
    std::istringstream lines(read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        logged_call c;
        words >> c.name >> c.occurrence;
        std::getline(words >> std::ws, c.detail);
        // The hook writes its log in text mode: lines end in CR LF.
        if (!c.detail.empty() && c.detail.back() == '\r')
            c.detail.pop_back();
        calls.push_back(c);
    }
    return calls;
}

// A log file beside, not in, the folder under test.
struct call_log {
    scratch_folder folder;
    fs::path path = folder / "calls.log";
};

// The calls of one successful run with `h`, with the arguments the hook
// logs: what wine accepts but does not keep, and real Windows does.
std::vector<logged_call> calls_of_a_run(const fault_scenario& s, hook_settings h)
{
    const scenario_folder folder(s);
    call_log log;
    h.log = log.path.string();
    const run_result r = run_under_wine(s.tool, folder.path(), h);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_SAME_BYTES(target_content(s, folder.path()), std::optional<bytes>(s.new_content));
    return read_call_log(log.path);
}

// The calls of one clean run.
std::vector<logged_call> traced_calls(const fault_scenario& s) { return calls_of_a_run(s, {}); }

// The plain, shipped tool that a hooked one was copied from.
std::string shipped(const std::string& hooked)
{
    return hooked == tilepatch_hooked ? tilepatch_exe : zerofill_exe;
}

// Whether wine's own client code lost its wine server during the run: its
// ntdll then says "wine client error:" and ends the thread. A process that
// connects just as a server lets go of its listening socket reads
// ECONNRESET, which ntdll takes as a protocol error (EOF and EPIPE, as a
// quiet end). Such a run says nothing about the tool.
bool wine_lost_its_server(const run_result& r)
{
    return r.err.find("wine client error:") != std::string::npos;
}

struct win32_tally : fault_tally {
    int wine_reruns = 0;
};

// Runs the hooked tool once with `h` and checks the outcome. A run that
// wine itself broke is made again in a fresh folder, twice at most, and
// counted; a third such run is checked as it is, and fails.
void run_hooked(const fault_scenario& s, const std::string& what, const hook_settings& h,
                win32_tally& t, expect expected = expect::any)
{
    std::optional<scenario_folder> folder;
    fault_run run;
    for (int attempt = 0;; ++attempt) {
        folder.emplace(s);
        run.result = run_under_wine(s.tool, folder->path(), h);
        if (attempt == 2 || !wine_lost_its_server(run.result))
            break;
        ++t.wine_reruns;
    }
    run.injection = what;
    run.was_to_end = !h.end.empty();
    run.ended = run.result.status == ended_at_call;
    run.expected = expected;
    // The message goes out through msvcrt, which the hook does not reach.
    run.may_be_unsaid = false;
    check_fault_run(
        s, folder->path(), run,
        [&](const fs::path& where) { return run_under_wine(shipped(s.tool), where, {}); }, t);
}

// A Windows scenario: a rewrite in place that fails after it began puts
// the old bytes back, so the target ends old or new there too.
fault_scenario on_windows(fault_scenario s)
{
    s.in_place_failure_undone = true;
    return s;
}

const fault_scenario tilepatch_scenario = on_windows(
    fault_scenario_of(standard("tilepatch"), "tilepatch", tilepatch_hooked, windows_line_end));

const fault_scenario scenarios[] = {
    tilepatch_scenario,
    on_windows(fault_scenario_of(standard("zerofill_replacing"), "zerofill_replacing",
                                 zerofill_hooked, windows_line_end)),
    on_windows(fault_scenario_of(standard("zerofill_creating"), "zerofill_creating",
                                 zerofill_hooked, windows_line_end)),
    // In place: the new bytes, then the cut of the old tail, or a short
    // file grown; a failure puts back exactly the old length.
    on_windows(hard_linked_scenario("tilepatch", "tilepatch_hard_linked_6000_bytes",
                                    tilepatch_hooked, windows_line_end, 6000)),
    on_windows(hard_linked_scenario("zerofill_replacing", "zerofill_hard_linked_3000_bytes",
                                    zerofill_hooked, windows_line_end)),
};

class Win32FaultInjection : public testing::TestWithParam<fault_scenario> {};

TEST_P(Win32FaultInjection, NoFailedOrEndedCallLosesTheFile)
{
    const fault_scenario& s = GetParam();
    win32_tally t;
    const std::vector<logged_call> calls = traced_calls(s);
    for (const logged_call& c : calls) {
        const std::string at = c.name + ":" + std::to_string(c.occurrence);
        if (c.name == "CreateFileW") {
            for (const unsigned long error : {error_access_denied, error_sharing_violation}) {
                const std::string spec = at + ":" + std::to_string(error);
                run_hooked(s, "fail " + spec, failing(spec), t);
                ++t.failed_calls;
            }
        } else {
            run_hooked(s, "fail " + at, failing(at), t);
            ++t.failed_calls;
        }
        run_hooked(s, "end at " + at, ending_at(at), t);
        ++t.ends;
    }
    std::printf("win32 %s: %zu calls, %d runs with a failed call, %d runs ended at a call, "
                "%zu violations, %d runs made again that wine broke\n",
                s.name, calls.size(), t.failed_calls, t.ends, t.violations.size(), t.wine_reruns);
    // The figures CI prints, from the test's XML record.
    RecordProperty("calls", static_cast<int>(calls.size()));
    RecordProperty("failed_calls", t.failed_calls);
    RecordProperty("kills", t.ends);
    RecordProperty("violations", static_cast<int>(t.violations.size()));
    RecordProperty("wine_reruns", t.wine_reruns);
    EXPECT_GT(calls.size(), 5u);
    const auto named = [](const char* name) {
        return [name](const logged_call& c) { return c.name == name; };
    };
    if (s.in_place) {
        // The rewritten bytes and the cut are on disk before the tool ends.
        const auto last_change =
            std::find_if(calls.rbegin(), calls.rend(), [](const logged_call& c) {
                return c.name == "WriteFile" || c.name == "SetEndOfFile";
            });
        EXPECT_TRUE(last_change != calls.rend()
                    && std::any_of(calls.rbegin(), last_change, named("FlushFileBuffers")))
            << "no FlushFileBuffers after the in-place rewrite";
        EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), named("MoveFileExW")));
    } else {
        // The new file is on disk before the move names it.
        const auto move = std::find_if(calls.begin(), calls.end(), named("MoveFileExW"));
        EXPECT_TRUE(move != calls.end()
                    && std::any_of(calls.begin(), move, named("FlushFileBuffers")))
            << "no FlushFileBuffers before the move";
    }
    for (const std::string& v : t.violations)
        ADD_FAILURE() << v;
}

INSTANTIATE_TEST_SUITE_P(Tools, Win32FaultInjection, testing::ValuesIn(scenarios), row_name());

// A call by its role in the replace, found in the call log of a clean run
// of tilepatch's standard scenario.
enum class role {
    move,                    // MoveFileExW: the temporary file over the level
    temporary_file_creation, // the CreateFileW that makes it (CREATE_NEW)
    temporary_file_write,    // the first WriteFile after it: the new content
    security_read,           // GetFileSecurityW of the old file
    owner_comparison,        // EqualSid of the old and the new owner
    group_comparison,        // the EqualSid after it: of the old and the new group
    owner_change,            // SetFileSecurityW, made only where the owners differ
    stream_listing,          // FindFirstStreamW of the old file's streams
    in_place_write,          // the WriteFile after the clean run's, made only in place
    in_place_cut,            // SetEndOfFile, made only in place
    replace_open,            // the CreateFileW that opens the old file to replace it
};

// One injected failure: the call in `call`'s role and the `times` - 1 calls
// of its name after it (with `and_later`, every one after it), with `error`
// as the last error (0: the hook's default).
struct injected {
    role call;
    unsigned long error = 0;
    int times = 1;
    bool and_later = false;
};

// The name and the occurrence of the call in role `r` in the clean log.
std::pair<std::string, int> call_in(const std::vector<logged_call>& clean, role r)
{
    const auto first = [&](const char* name) {
        for (const logged_call& c : clean)
            if (c.name == name)
                return std::make_pair(std::string(name), c.occurrence);
        throw std::runtime_error(std::string("the clean run makes no ") + name);
    };
    // A call that only another path makes: the one after the clean run's.
    const auto next = [&](const char* name) {
        const auto count = std::count_if(clean.begin(), clean.end(),
                                         [&](const logged_call& c) { return c.name == name; });
        return std::make_pair(std::string(name), static_cast<int>(count) + 1);
    };
    switch (r) {
    case role::move:
        return first("MoveFileExW");
    case role::temporary_file_creation:
    case role::temporary_file_write: {
        bool created = false;
        for (const logged_call& c : clean) {
            if (created && c.name == "WriteFile")
                return {c.name, c.occurrence};
            if (c.name == "CreateFileW" && c.detail.rfind("1 ", 0) == 0) { // CREATE_NEW
                if (r == role::temporary_file_creation)
                    return {c.name, c.occurrence};
                created = true;
            }
        }
        throw std::runtime_error("the clean run creates and writes no temporary file");
    }
    case role::security_read:
        return first("GetFileSecurityW");
    case role::owner_comparison:
        return first("EqualSid");
    case role::group_comparison: {
        const auto [name, occurrence] = first("EqualSid");
        return {name, occurrence + 1};
    }
    case role::owner_change:
        return next("SetFileSecurityW");
    case role::stream_listing:
        return first("FindFirstStreamW");
    case role::in_place_write:
        return next("WriteFile");
    case role::in_place_cut:
        return next("SetEndOfFile");
    case role::replace_open: {
        // The replace begins by setting its console handler.
        bool replacing = false;
        for (const logged_call& c : clean) {
            replacing = replacing || c.name == "SetConsoleCtrlHandler";
            if (replacing && c.name == "CreateFileW")
                return {c.name, c.occurrence};
        }
        throw std::runtime_error("the clean run opens nothing to replace");
    }
    }
    throw std::logic_error("no such role");
}

// The hook's failure setting for `faults`.
std::string fault_spec(const std::vector<logged_call>& clean, const std::vector<injected>& faults)
{
    std::string spec;
    for (const injected& f : faults) {
        const auto [name, occurrence] = call_in(clean, f.call);
        for (int n = occurrence; n < occurrence + f.times; ++n) {
            spec += (spec.empty() ? "" : ",") + name + ":" + std::to_string(n)
                + (f.and_later ? "+" : "");
            if (f.error)
                spec += ":" + std::to_string(f.error);
        }
    }
    return spec;
}

// A scanner holding the new file for a moment, a program holding the level
// for good, and that program's hold while the in-place write fails; and
// what the new file cannot be given (its owner, its descriptor, a stream),
// which sends the rewrite in place.
struct sharing_case {
    const char* name;
    std::vector<injected> faults;
    bool renamed; // the new level is a new file (else rewritten in place)
    bool succeeds;
};

class Win32SharingViolations : public testing::TestWithParam<sharing_case> {};

TEST_P(Win32SharingViolations, EndInTheMoveTheInPlaceRewriteOrTheirMessage)
{
    const sharing_case& c = GetParam();
    static const std::vector<logged_call> clean = traced_calls(tilepatch_scenario);
    const std::string spec = fault_spec(clean, c.faults);
    const scenario_folder folder(tilepatch_scenario);
    const ino_t before = stat_of(folder / "level1.pln").st_ino;

    const run_result r = run_under_wine(tilepatch_hooked, folder.path(), failing(spec));

    fault_scenario in_place = tilepatch_scenario;
    in_place.in_place = true;
    fault_tally t;
    fault_run run;
    run.injection = spec;
    run.result = r;
    run.expected = c.succeeds ? expect::success : expect::failure;
    check_fault_run(in_place, folder.path(), run, nullptr, t);
    for (const std::string& v : t.violations)
        ADD_FAILURE() << v;
    if (c.succeeds) {
        EXPECT_EQ(stat_of(folder / "level1.pln").st_ino != before, c.renamed);
    } else {
        // A rewrite in place that fails after it began puts the old bytes
        // back.
        EXPECT_EQ(r.out, "Unable to write level1.pln" + windows_line_end);
        EXPECT_SAME_BYTES(read_file(folder / "level1.pln"), *tilepatch_scenario.old_content);
    }
}

// Each failure lasts: the call and every later one of its name.
injected lasting(role call, unsigned long error = 0) { return {call, error, 1, true}; }

// Another program holds the level (`error` for every move), and then `more`.
std::vector<injected> held_level(unsigned long error, std::optional<injected> more = {})
{
    std::vector<injected> faults{lasting(role::move, error)};
    if (more)
        faults.push_back(*more);
    return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Win32SharingViolations,
    testing::Values(
        sharing_case{"passing_violation_ends_in_the_move",
                     {{role::move, error_sharing_violation}},
                     true,
                     true},
        // A hold on the level, or one on the new file that outlasts the
        // retries (a kernel filter's, which ignores sharing): no look tells
        // them apart, and both end in place.
        sharing_case{"lasting_violation_ends_in_place", held_level(error_sharing_violation), false,
                     true},
        // A scanner's hold of about half a second: six failed moves,
        // 8 + 16 + ... + 256 ms of pauses, then the move.
        sharing_case{"half_second_hold_ends_in_the_move",
                     {{role::move, error_sharing_violation, 6}},
                     true,
                     true},
        sharing_case{"passing_access_denial_ends_in_the_move",
                     {{role::move, error_access_denied}},
                     true,
                     true},
        // A folder whose rights allow writing the file but not replacing
        // it, and a lock that lasts.
        sharing_case{"lasting_access_denial_ends_in_place", held_level(error_access_denied), false,
                     true},
        sharing_case{"lasting_lock_violation_ends_in_place", held_level(error_lock_violation),
                     false, true},
        // A game that maps its level, as Windows says it (wine never does):
        // the move is refused for good, and the cut while a view is still
        // mapped, for a moment. Real views: wine_test's WineGameHolds.
        sharing_case{"mapped_level_whose_view_goes_ends_in_place",
                     held_level(error_user_mapped_file,
                                injected{role::in_place_cut, error_user_mapped_file, 3}),
                     false, true},
        // A folder that refuses new files.
        sharing_case{"folder_refusing_new_files_ends_in_place",
                     {{role::temporary_file_creation, error_access_denied}},
                     false,
                     true},
        sharing_case{"failing_in_place_write_is_said",
                     held_level(error_sharing_violation, injected{role::in_place_write}), false,
                     false},
        sharing_case{"failing_in_place_cut_is_said",
                     held_level(error_sharing_violation, injected{role::in_place_cut}), false,
                     false},
        // wine's owners always match: make them differ.
        sharing_case{"owner_not_given_ends_in_place",
                     {lasting(role::owner_comparison), {role::owner_change, error_invalid_owner}},
                     false,
                     true},
        sharing_case{"unreadable_descriptor_ends_in_place",
                     {{role::security_read, error_access_denied}},
                     false,
                     true},
        // A failed read of the descriptor (a network share that has failed)
        // is an I/O error, said with nothing changed.
        sharing_case{"descriptor_read_io_error_is_said", {{role::security_read}}, false, false},
        sharing_case{"stream_not_listed_ends_in_place",
                     {{role::stream_listing, error_access_denied}},
                     false,
                     true}),
    row_name());

// Ctrl-C, Ctrl-Break and a closed window while a file is replaced, where
// another program holds the old file (sharing reads and writes, not its
// deletion) so that the move is retried: the event, delivered by the hook
// as Windows delivers it, must end the tool with STATUS_CONTROL_C_EXIT and
// leave no temporary file, and the old or the new content whole. Wine's
// own consoles end the tool otherwise (with status 0), so the hook plays
// Windows here.
struct console_event_case {
    const char* name;
    const fault_scenario* scenario;
    role at;             // the call the event arrives at
    int later;           // ... or this many calls of its name after it
    unsigned long event; // 0 Ctrl-C, 1 Ctrl-Break, 2 a closed window
    bool in_place;       // the hold lasts: the file is rewritten in place
};

class Win32ConsoleEvents : public testing::TestWithParam<console_event_case> {};

TEST_P(Win32ConsoleEvents, LeaveNoTemporaryFileAndAWholeFile)
{
    const console_event_case& c = GetParam();
    const fault_scenario& s = *c.scenario;
    const std::vector<logged_call> clean = traced_calls(s);
    // A holder that shares reads and writes: every move is refused.
    hook_settings h = failing(fault_spec(clean, held_level(error_sharing_violation)));
    const auto [name, occurrence] = call_in(clean, c.at);
    h.ctrl_event =
        name + ":" + std::to_string(occurrence + c.later) + ":" + std::to_string(c.event);
    const scenario_folder folder(s);

    const run_result r = run_under_wine(s.tool, folder.path(), h);

    // wine passes on the low byte of the Windows exit code.
    EXPECT_EQ(r.status, static_cast<int>(hook_protocol::control_c_exit & 0xFF)) << r.out << r.err;
    EXPECT_EQ(names_in(folder.path()), s.names_after) << "a temporary file was left";
    EXPECT_SAME_BYTES(target_content(s, folder.path()),
                      c.in_place ? std::optional<bytes>(s.new_content) : s.old_content);
}

const fault_scenario zerofill_scenario = on_windows(fault_scenario_of(
    standard("zerofill_replacing"), "zerofill_replacing", zerofill_hooked, windows_line_end));

INSTANTIATE_TEST_SUITE_P(
    Events, Win32ConsoleEvents,
    testing::Values(
        // The third move attempt, in the retries' second: the temporary file
        // goes and the old file stays.
        console_event_case{"tilepatch_ctrl_c_while_the_move_is_retried", &tilepatch_scenario,
                           role::move, 2, 0, false},
        console_event_case{"tilepatch_ctrl_break_while_the_move_is_retried", &tilepatch_scenario,
                           role::move, 2, 1, false},
        console_event_case{"tilepatch_window_closed_while_the_move_is_retried",
                           &tilepatch_scenario, role::move, 2, 2, false},
        console_event_case{"zerofill_ctrl_c_while_the_move_is_retried", &zerofill_scenario,
                           role::move, 2, 0, false},
        console_event_case{"zerofill_ctrl_break_while_the_move_is_retried", &zerofill_scenario,
                           role::move, 2, 1, false},
        console_event_case{"zerofill_window_closed_while_the_move_is_retried", &zerofill_scenario,
                           role::move, 2, 2, false},
        // While the temporary file is made, and while its content is
        // written: it is made whole, then goes.
        console_event_case{"tilepatch_ctrl_c_while_the_temporary_file_is_made",
                           &tilepatch_scenario, role::temporary_file_creation, 0, 0, false},
        console_event_case{"tilepatch_ctrl_c_while_the_temporary_file_is_written",
                           &tilepatch_scenario, role::temporary_file_write, 0, 0, false},
        console_event_case{"zerofill_window_closed_while_the_temporary_file_is_written",
                           &zerofill_scenario, role::temporary_file_write, 0, 2, false},
        // During the rewrite in place, after the retries: it is finished.
        console_event_case{"tilepatch_ctrl_c_during_the_rewrite_in_place", &tilepatch_scenario,
                           role::in_place_write, 0, 0, true},
        console_event_case{"zerofill_window_closed_during_the_rewrite_in_place",
                           &zerofill_scenario, role::in_place_write, 0, 2, true}),
    row_name());

// A move that deletes the old file and then fails every time, or reports a
// move it did not make, as a share's or a sync client's file system may:
// the temporary file, now the one copy of the content, must be kept beside
// the empty name, and the run must say "Unable to write" and name it.
struct odd_move_case {
    const char* name;
    const fault_scenario* scenario;
    const char* move; // TILETOOLS_HOOK_MOVE
};

class Win32OddMoves : public testing::TestWithParam<odd_move_case> {};

TEST_P(Win32OddMoves, KeepTheOneCopyBesideTheEmptyName)
{
    const odd_move_case& c = GetParam();
    const fault_scenario& s = *c.scenario;
    const scenario_folder folder(s);
    hook_settings h;
    h.move = c.move;

    const run_result r = run_under_wine(s.tool, folder.path(), h);

    EXPECT_EQ(r.status, s.facts.failure_status) << r.out << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / s.target)));
    std::vector<std::string> kept;
    for (const std::string& name : names_in(folder.path()))
        if (name.rfind("." + s.target + ".", 0) == 0)
            kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u) << "the new content was not kept beside the name";
    EXPECT_SAME_BYTES(read_file(folder / kept[0]), s.new_content);
    // The message names the kept file, so that the player can find it.
    EXPECT_EQ(said_by(s.facts, r),
              "Unable to write " + s.target + windows_line_end + "Its new content is kept in "
                  + kept[0] + windows_line_end);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, Win32OddMoves,
    testing::Values(odd_move_case{"tilepatch_target_dropped_and_move_failed", &tilepatch_scenario,
                                  "drops_target_failing"},
                    odd_move_case{"zerofill_target_dropped_and_move_failed", &zerofill_scenario,
                                  "drops_target_failing"},
                    odd_move_case{"tilepatch_target_dropped_and_move_reported",
                                  &tilepatch_scenario, "drops_target_reporting_success"},
                    odd_move_case{"zerofill_target_dropped_and_move_reported", &zerofill_scenario,
                                  "drops_target_reporting_success"}),
    row_name());

// Another user or program that swaps the target for a file of its own, or
// removes it, after tilepatch has read it: as the replace opens it, or as
// the temporary file is created. The hook pauses the call, and the swap is
// made once the call log shows it. Nothing is written: the other file stays
// as it was, no target is made anew, and no temporary file is left.
struct swap_case {
    const char* name;
    const fault_scenario* scenario;
    role at;
    bool removed; // else swapped for another file
};

class Win32Swaps : public testing::TestWithParam<swap_case> {};

TEST_P(Win32Swaps, LeaveTheOtherFileAndMakeNoTargetAnew)
{
    const swap_case& c = GetParam();
    const fault_scenario& s = *c.scenario;
    const std::vector<logged_call> clean = traced_calls(s);
    const auto [name, occurrence] = call_in(clean, c.at);
    const std::string paused = name + " " + std::to_string(occurrence);
    const scenario_folder folder(s);
    const fs::path target = folder / s.target;
    const fs::path moved = folder / (s.target + ".moved");
    const bytes other = patterned(4096, 77);
    call_log log;
    hook_settings h = logging_to(log.path);
    h.pause = name + ":" + std::to_string(occurrence) + ":1000";

    std::future<run_result> run =
        std::async(std::launch::async, [&] { return run_under_wine(s.tool, folder.path(), h); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline
           && run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const std::vector<logged_call> calls = read_call_log(log.path);
        reached = std::any_of(calls.begin(), calls.end(), [&](const logged_call& l) {
            return l.name == name && l.occurrence == occurrence;
        });
    }
    ASSERT_TRUE(reached) << "the run never reached " << paused;
    fs::rename(target, moved);
    if (!c.removed)
        write_file(target, other);
    const run_result r = run.get();

    EXPECT_EQ(r.status, s.facts.failure_status) << r.out << r.err;
    EXPECT_EQ(said_by(s.facts, r), "Unable to open " + s.target + windows_line_end);
    EXPECT_SAME_BYTES(read_file(moved), *s.old_content);
    if (c.removed) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the target was made anew";
    } else {
        EXPECT_SAME_BYTES(read_file(target), other);
    }
    std::vector<std::string> names = s.names_after;
    names.push_back(moved.filename().string());
    if (c.removed)
        names.erase(std::find(names.begin(), names.end(), s.target));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(folder.path()), names) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheRead, Win32Swaps,
    testing::Values(swap_case{"level_swapped_as_the_replace_opens_it", &tilepatch_scenario,
                              role::replace_open, false},
                    swap_case{"level_removed_as_the_replace_opens_it", &tilepatch_scenario,
                              role::replace_open, true},
                    swap_case{"level_swapped_as_the_temporary_file_is_made", &tilepatch_scenario,
                              role::temporary_file_creation, false},
                    swap_case{"level_removed_as_the_temporary_file_is_made", &tilepatch_scenario,
                              role::temporary_file_creation, true},
                    swap_case{"empty_til_swapped_as_the_temporary_file_is_made",
                              &zerofill_scenario, role::temporary_file_creation, false}),
    row_name());

// Runs `command` under wine's cmd in `folder` and returns what it printed.
std::string run_cmd(const std::string& command, const fs::path& folder)
{
    return run_tool(std::vector<std::string>{"wine", "cmd", "/c", command}, folder).out;
}

// The attribute letters that attrib shows for `name` (A, S, H, R, ...).
std::string attribute_letters(const std::string& name, const fs::path& folder)
{
    const std::string line = run_cmd("attrib " + name, folder);
    // The letters stand before the drive letter's colon.
    const std::size_t colon = line.find(':');
    std::string letters;
    for (const char c : line.substr(0, colon == std::string::npos ? 0 : colon - 1))
        if (c != ' ')
            letters += c;
    return letters;
}

// What the hook logged of the first call named `name` (for
// GetFileInformationByHandle, the attributes and creation time it found for
// the first file the tool opened for writing; for SetFileTime, the creation
// time it set), or "" where there was none.
std::string first_detail(const std::vector<logged_call>& calls, const std::string& name)
{
    for (const logged_call& c : calls)
        if (c.name == name)
            return c.detail;
    return "";
}

struct kept_case {
    const char* name;
    const fault_scenario* scenario;
};

class Win32Rewrite : public testing::TestWithParam<kept_case> {};

// Hidden and system stay set, and the new file is given the old one's
// creation time. (wine stores the attributes but keeps no creation time of
// its own, so the time is checked on the call that sets it.)
TEST_P(Win32Rewrite, KeepsAttributesAndCreationTime)
{
    const fault_scenario& s = *GetParam().scenario;
    const scenario_folder folder(s);
    run_cmd("attrib +h " + s.target, folder.path());
    run_cmd("attrib +s " + s.target, folder.path());
    const std::string before = attribute_letters(s.target, folder.path());
    ASSERT_NE(before.find('H'), std::string::npos) << before;
    ASSERT_NE(before.find('S'), std::string::npos) << before;

    call_log first;
    const run_result r = run_under_wine(s.tool, folder.path(), logging_to(first.path));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_EQ(target_content(s, folder.path()), s.new_content);
    EXPECT_EQ(attribute_letters(s.target, folder.path()), before);
    const std::vector<logged_call> calls = read_call_log(first.path);
    const std::string old_file = first_detail(calls, "GetFileInformationByHandle");
    ASSERT_FALSE(old_file.empty());
    EXPECT_EQ(first_detail(calls, "SetFileTime"), old_file.substr(old_file.find(' ') + 1));
    // The new file, as the next run finds it: the same attributes.
    call_log second;
    ASSERT_EQ(run_under_wine(s.tool, folder.path(), logging_to(second.path)).status, 0);
    const std::string new_file =
        first_detail(read_call_log(second.path), "GetFileInformationByHandle");
    EXPECT_EQ(new_file.substr(0, new_file.find(' ')), old_file.substr(0, old_file.find(' ')));
}

// An attribute that wine cannot store, found on the old file (the hook adds
// it to what GetFileInformationByHandle finds), and the part of it that
// the new file must be created with.
struct found_attribute {
    const char* name;
    unsigned long found;
    unsigned long given;
};

const found_attribute attributes_wine_cannot_store[] = {
    {"not content indexed", 0x00002000, 0x00002000},
    {"pinned", 0x00080000, 0x00080000},
    {"unpinned", 0x00100000, 0x00100000},
    // The old file's storage state, never the new file's: the new file
    // is all here.
    {"offline", 0x00001000, 0},
    {"recall on data access", 0x00400000, 0},
};

// The flags and attributes the tool created its temporary file with
// (CREATE_NEW), or nothing where it made none.
std::optional<unsigned long> created_with(const std::vector<logged_call>& calls)
{
    constexpr int create_new = 1;
    for (const logged_call& c : calls) {
        int disposition = 0;
        unsigned long flags = 0;
        if (c.name == "CreateFileW"
            && std::sscanf(c.detail.c_str(), "%d %lx", &disposition, &flags) == 2
            && disposition == create_new)
            return flags;
    }
    return std::nullopt;
}

TEST_P(Win32Rewrite, GivesTheAttributesWineCannotStore)
{
    const fault_scenario& s = *GetParam().scenario;
    for (const found_attribute& a : attributes_wine_cannot_store) {
        SCOPED_TRACE(a.name);
        const scenario_folder folder(s);
        call_log log;
        hook_settings h = logging_to(log.path);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%lx", a.found);
        h.added_attributes = hex;
        const run_result r = run_under_wine(s.tool, folder.path(), h);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_SAME_BYTES(target_content(s, folder.path()), std::optional<bytes>(s.new_content));
        const std::optional<unsigned long> flags = created_with(read_call_log(log.path));
        ASSERT_TRUE(flags) << "no new file was created";
        EXPECT_EQ(*flags & a.found, a.given) << std::hex << *flags;
    }
}

// An old DACL protected from inheritance is given to the new file as
// protected, so that the folder's inheritable entries cannot widen it.
TEST_P(Win32Rewrite, GivesTheDaclItsProtectionFromInheritance)
{
    hook_settings h;
    h.protected_dacl = "1";
    bool created = false;
    for (const logged_call& c : calls_of_a_run(*GetParam().scenario, h))
        if (c.name == "CreateFileW" && c.detail.rfind("1 ", 0) == 0) { // CREATE_NEW
            created = true;
            EXPECT_NE(c.detail.find("protected"), std::string::npos) << c.detail;
        }
    EXPECT_TRUE(created) << "no new file was created";
}

// An old group that differs from the one the new file was given is set on
// it, whether or not the owner differs.
TEST_P(Win32Rewrite, GivesTheOldGroupWhereItDiffers)
{
    const fault_scenario& s = *GetParam().scenario;
    const std::vector<logged_call> clean = traced_calls(s);
    const hook_settings h = failing(fault_spec(clean, {{role::group_comparison}}));
    std::string set;
    for (const logged_call& c : calls_of_a_run(s, h))
        if (c.name == "SetFileSecurityW")
            set = c.detail;
    EXPECT_EQ(set, "2") << "not the group alone (GROUP_SECURITY_INFORMATION)";
}

// NTFS lists a file's content as the unnamed stream "::$DATA" beside its
// named streams: only the named ones are copied, or the old content would
// overwrite the new.
TEST_P(Win32Rewrite, NeverCopiesTheUnnamedStream)
{
    hook_settings h;
    h.ntfs_streams = "1";
    bool listed = false;
    for (const logged_call& c : calls_of_a_run(*GetParam().scenario, h)) {
        listed = listed || c.name == "FindFirstStreamW";
        EXPECT_EQ(c.detail.find("unnamed-stream"), std::string::npos)
            << c.name << " " << c.occurrence << " opened the file's ::$DATA";
    }
    EXPECT_TRUE(listed) << "the streams were never listed";
}

INSTANTIATE_TEST_SUITE_P(Tools, Win32Rewrite,
                         testing::Values(kept_case{"tilepatch", &scenarios[0]},
                                         kept_case{"zerofill", &scenarios[1]}),
                         row_name());

// tilepatch at wine's console, with the hook set: its exit status, or -1
// when it did not end by itself within `limit`.
int run_at_console(const fs::path& folder, const hook_settings& h, std::chrono::seconds limit)
{
    const hook_environment environment(h);
    wine_console console(tilepatch_hooked, folder);
    return console.wait_for_end(limit);
}

struct console_case {
    const char* name;
    const char* fail;
    const char* console_event;
};

class Win32KeyWait : public testing::TestWithParam<console_case> {};

// A failing console call ends the wait: it neither spins nor hangs.
TEST_P(Win32KeyWait, EndsWhenAConsoleCallFails)
{
    const console_case& c = GetParam();
    const scenario_folder folder(tilepatch_scenario);
    call_log log;

    hook_settings h = logging_to(log.path);
    h.fail = c.fail;
    h.console_event = c.console_event;
    const int status = run_at_console(folder.path(), h, std::chrono::seconds(20));

    EXPECT_EQ(status, 0) << "the wait did not end";
    EXPECT_EQ(read_file(folder / "level1.pln"), patched(old_level, tile_source));
    bool failed_call_made = false;
    const std::string name = std::string(c.fail).substr(0, std::string(c.fail).find(':'));
    for (const logged_call& call : read_call_log(log.path))
        failed_call_made = failed_call_made || call.name == name;
    EXPECT_TRUE(failed_call_made) << name << " was never called";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Win32KeyWait,
    testing::Values(console_case{"GetStdHandle", "GetStdHandle:1", ""},
                    console_case{"GetConsoleMode", "GetConsoleMode:1", ""},
                    console_case{"PeekConsoleInputW", "PeekConsoleInputW:1", ""},
                    console_case{"WaitForSingleObject", "WaitForSingleObject:1", ""},
                    // A focus event at the head is read to drop it.
                    console_case{"ReadConsoleInputW", "ReadConsoleInputW:1", "focus"}),
    row_name());

// A key press without a character (an arrow, a function key) that _kbhit has
// yet to see ends the wait and stays in the console's input, unread.
TEST(Win32KeyWaitKeys, AKeyPressWithoutACharacterEndsTheWaitUnread)
{
    const scenario_folder folder(tilepatch_scenario);
    call_log log;

    hook_settings h = logging_to(log.path);
    h.console_event = "arrow";
    const int status = run_at_console(folder.path(), h, std::chrono::seconds(20));

    EXPECT_EQ(status, 0) << "the wait did not end";
    for (const logged_call& call : read_call_log(log.path))
        EXPECT_NE(call.name, "ReadConsoleInputW") << "the key press was read";
}

// Console input that is no key press to _kbhit does not end the wait: the
// release of a key at the head of the input (in cmd.exe, of the Enter that
// started the tool), and the key-downs of Shift, Ctrl, Alt, the Windows keys
// and the locks, each alone, as they do not for `pause`. A key that gives a
// character, an arrow or a function key then ends it.
struct ignored_input {
    const char* name;
    const char* console_event; // what the hook puts in the console's input
    const char* typed;         // at wine's console, on its terminal
};

class Win32KeyWaitIgnores : public testing::TestWithParam<ignored_input> {};

TEST_P(Win32KeyWaitIgnores, InputThatIsNoKeyPressThenAKeyEndsIt)
{
    const scenario_folder folder(tilepatch_scenario);
    hook_settings h;
    h.console_event = GetParam().console_event;
    const hook_environment environment(h);
    wine_console console(tilepatch_hooked, folder.path());
    ASSERT_TRUE(console.shows(tilepatch_report, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(console.running()) << "the wait ended on " << GetParam().console_event;
    console.type(GetParam().typed);
    EXPECT_EQ(console.wait_for_end(std::chrono::seconds(20)), 0) << "the key did not end it";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Win32KeyWaitIgnores,
    testing::Values(ignored_input{"key_release_then_x", "release", "x"},
                    ignored_input{"lone_modifiers_then_a", "modifiers", "a"},
                    ignored_input{"lone_modifiers_then_up", "modifiers", "\x1b[A"},
                    ignored_input{"lone_modifiers_then_f5", "modifiers", "\x1b[15~"}),
    row_name());

// A sync client, backup agent or scanner that opens each new file as soon
// as it appears, without sharing its deletion (hold_new_file.exe), for
// reading or for deletion alone, for 1.5 s or for longer than the move's
// retries. The hook gives it time: the
// first move waits 1.5 s. The new file, held by the tool with DELETE access
// and shared with no one but another deleter, cannot be opened by it: the
// level is renamed over, never rewritten in place, and nothing is left
// beside it once the watcher has gone.
struct watched_case {
    const char* name;
    const fault_scenario& scenario;
    int hold_milliseconds;
    const char* access = "read"; // or "delete"
};

const std::string hold_new_file_exe = HOLD_NEW_FILE_EXE;

class Win32NewFileWatchers : public testing::TestWithParam<watched_case> {};

TEST_P(Win32NewFileWatchers, NeitherSendTheLevelInPlaceNorLeaveTheNewFile)
{
    const watched_case& c = GetParam();
    const fault_scenario& s = c.scenario;
    const scenario_folder folder(s);
    const fs::path target = folder / s.target;
    const ino_t before = s.old_content ? stat_of(target).st_ino : 0;
    hook_settings h;
    h.pause = "MoveFileExW:1:1500";

    run_result r;
    std::string watched;
    {
        wine_holder watcher(hold_new_file_exe, folder.path(),
                            {std::to_string(c.hold_milliseconds), c.access}, "watching");
        ASSERT_TRUE(watcher.ready()) << "the watcher did not start";
        r = run_under_wine(s.tool, folder.path(), h);
        watched = watcher.finish();
    }

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(said_by(s.facts, r), s.facts.report);
    EXPECT_SAME_BYTES(read_file(target), s.new_content);
    EXPECT_EQ(names_in(folder.path()), s.names_after) << "a temporary file was left";
    if (s.old_content) {
        EXPECT_NE(stat_of(target).st_ino, before) << "rewritten in place";
    }
    // It found the new file, and could never open it.
    unsigned seen = 0;
    unsigned held = 0;
    ASSERT_EQ(std::sscanf(watched.c_str(), " seen %u held %u", &seen, &held), 2) << watched;
    EXPECT_GT(seen, 0u) << "the watcher never saw the new file";
    EXPECT_EQ(held, 0u) << "the watcher opened the new file";
}

INSTANTIATE_TEST_SUITE_P(
    Holds, Win32NewFileWatchers,
    testing::Values(watched_case{"tilepatch_held_1500_ms", tilepatch_scenario, 1500},
                    watched_case{"tilepatch_held_5000_ms", tilepatch_scenario, 5000},
                    watched_case{"zerofill_replacing_held_1500_ms", scenarios[1], 1500},
                    watched_case{"zerofill_creating_held_5000_ms", scenarios[2], 5000},
                    watched_case{"tilepatch_opened_for_deletion_1500_ms", tilepatch_scenario, 1500,
                                 "delete"}),
    row_name());

} // namespace
