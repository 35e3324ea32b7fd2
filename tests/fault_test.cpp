// Fault injection: every system call of a normal run, in turn, fails once
// (ENOSPC for writes, EIO otherwise) and, in another run, is where the tool
// is killed. strace does the injecting below the C library, so that calls
// glibc makes on its own are reached too. After each run:
//  - the target file holds exactly its old or its new content;
//  - status 0 comes only with the new content;
//  - a failed run that was not killed leaves no temporary file;
//  - what the tool said is a documented message, or nothing;
//  - a run that the C runtime could not start (status 127) changed nothing;
//  - after a kill, a plain run still succeeds despite any leftover file.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tool_runner.h"

namespace {

struct scenario {
    const char* name;
    std::string tool;
    std::string target;                      // the file whose safety is checked
    std::function<void(const fs::path&)> lay_out;
    std::optional<bytes> old_content;        // none: the target starts missing
    bytes new_content;
    std::vector<std::string> names_after;    // the folder after a clean run
    bool speaks_on_stdout;                   // else on stderr
    bytes success_output;
    std::set<bytes> failure_messages;
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

// The system calls of one run in order, as (name, occurrence) pairs.
std::vector<std::pair<std::string, int>> traced_calls(const scenario& s)
{
    scratch_folder folder;
    s.lay_out(folder.path());
    const fs::path trace = folder / ".trace";
    const run_result traced =
        run_tool({"strace", "-f", "-qq", "-o", trace.string(), s.tool}, folder.path());
    EXPECT_EQ(traced.status, 0) << traced.err;

    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::istringstream lines(read_file(trace));
    const std::regex call(R"(^(?:\d+ +)?([a-z_0-9]+)\()");
    std::string line;
    std::smatch match;
    while (std::getline(lines, line))
        if (std::regex_search(line, match, call))
            calls.emplace_back(match[1], ++seen[match[1]]);
    return calls;
}

bool is_write_call(const std::string& name)
{
    return name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev";
}

// What the C runtime's start-up code exits with when it cannot start a
// program at all.
constexpr int runtime_start_failure = 127;

struct tally {
    int failed_calls = 0;
    int kills = 0;
    int start_failures = 0;
    std::vector<std::string> violations;
};

// Runs the tool once with `injection` and checks the outcome.
void run_injected(const scenario& s, const std::string& injection, bool kill, tally& t)
{
    scratch_folder folder;
    s.lay_out(folder.path());
    const run_result r = run_tool(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + injection, s.tool},
        folder.path());
    const fs::path target = folder / s.target;
    const std::optional<bytes> content =
        fs::exists(fs::symlink_status(target)) ? std::optional<bytes>(read_file(target))
                                               : std::nullopt;
    const bytes& said = s.speaks_on_stdout ? r.out : r.err;
    const bytes& other = s.speaks_on_stdout ? r.err : r.out;
    auto violation = [&](const std::string& what) {
        t.violations.push_back(injection + ": " + what + " (status " + std::to_string(r.status)
                               + ", said \"" + said + "\", other \"" + other + "\")");
    };

    const bool killed = r.status == 128 + SIGKILL;
    if (r.status == runtime_start_failure) {
        // The C runtime could not start the program (the loader or the
        // thread set-up failed) and said so itself; main never ran.
        ++t.start_failures;
        if (content != s.old_content)
            violation("a failed start changed the target");
        return;
    }
    if (content != s.old_content && content != s.new_content)
        violation("the target holds neither its old nor its new content");
    if (r.status == 0 && content != s.new_content)
        violation("status 0 without the new content");
    // A message whose own write failed is missing; a kill may come after the
    // report.
    const bool said_success = said == s.success_output;
    const bool said_failure = s.failure_messages.count(said) > 0;
    if (!said.empty() && !(r.status == 0 && said_success) && !(r.status != 0 && said_failure)
        && !(killed && said_success))
        violation("an undocumented or misplaced message");
    if (!other.empty())
        violation("output on the wrong stream");
    if (kill && !killed && r.status != 0)
        violation("a kill that did not kill");
    if (!killed && names_in(folder.path()) != s.names_after) {
        // A failure before the old content was replaced keeps the old names.
        std::vector<std::string> old_names = s.names_after;
        if (!s.old_content)
            old_names.erase(std::find(old_names.begin(), old_names.end(), s.target));
        if (names_in(folder.path()) != old_names)
            violation("files left behind");
    }
    if (killed) {
        const run_result again = run_tool(s.tool, folder.path());
        if (again.status != 0 || read_file(target) != s.new_content)
            violation("the run after the kill did not succeed");
    }
}

class FaultInjection : public testing::TestWithParam<scenario> {};

TEST_P(FaultInjection, NoFailedOrKilledCallLosesTheFile)
{
    const scenario& s = GetParam();
    tally t;
    for (const auto& [name, occurrence] : traced_calls(s)) {
        // The first execve is strace starting the tool, not the tool's own call.
        if (name == "execve")
            continue;
        const std::string when = ":when=" + std::to_string(occurrence);
        run_injected(s, name + ":error=" + (is_write_call(name) ? "ENOSPC" : "EIO") + when,
                     false, t);
        ++t.failed_calls;
        run_injected(s, name + ":signal=KILL" + when, true, t);
        ++t.kills;
    }
    std::printf("%s: %d runs with a failed call (%d of them stopped the runtime before main), "
                "%d runs killed at a call, %zu violations\n",
                s.name, t.failed_calls, t.start_failures, t.kills, t.violations.size());
    EXPECT_GT(t.failed_calls, 0);
    for (const std::string& v : t.violations)
        ADD_FAILURE() << v;
}

const std::set<bytes> tilepatch_messages = {
    "Unable to open level1.pln\n", "Unable to open tiles.pln\n",
    "Unable to read level1.pln\n", "Unable to read tiles.pln\n",
    "Unable to write level1.pln\n", "level1.pln is shorter than 4096 bytes\n",
    "tiles.pln is shorter than 2560 bytes\n"};
const std::set<bytes> zerofill_messages = {"Unable to open empty.til\n",
                                           "Unable to write empty.til\n"};

INSTANTIATE_TEST_SUITE_P(
    Tools, FaultInjection,
    testing::Values(
        scenario{"tilepatch", TILEPATCH_PATH, "level1.pln",
                 [](const fs::path& folder) {
                     write_file(folder / "level1.pln", patterned(4096, 0));
                     write_file(folder / "tiles.pln", patterned(4096, 128));
                 },
                 patterned(4096, 0), patched(patterned(4096, 0), patterned(4096, 128)),
                 {"level1.pln", "tiles.pln"}, true,
                 "4096 8x8 tiles written to level1.pln", tilepatch_messages},
        scenario{"zerofill_replacing", ZEROFILL_PATH, "empty.til",
                 [](const fs::path& folder) {
                     write_file(folder / "empty.til", patterned(3000, 1));
                 },
                 patterned(3000, 1), bytes(4096, '\0'), {"empty.til"}, false, "",
                 zerofill_messages},
        scenario{"zerofill_creating", ZEROFILL_PATH, "empty.til", [](const fs::path&) {},
                 std::nullopt, bytes(4096, '\0'), {"empty.til"}, false, "",
                 zerofill_messages}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
