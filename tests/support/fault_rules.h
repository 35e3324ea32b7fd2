#pragma once

// The rules every run of a fault suite is checked against, on POSIX (strace
// fails or kills a system call) and on Windows (a hook fails or ends a
// KERNEL32 call under wine):
//  - the target holds exactly its old or its new content; where it is
//    rewritten in place, a failure may also leave the documented partial
//    form: a prefix of the new bytes over the old ones (a write that failed
//    part way, or a cut that failed after the whole write, or a process
//    ended between them), except after a failure where the rewrite puts
//    the old bytes back (Windows);
//  - status 0 comes only with the new content, and where the scenario says
//    so, with the old file's mode and exact extended attributes (ACLs among
//    them);
//  - a failure that was not the message's own write is said;
//  - what the tool said is a documented message, or nothing, on its stream;
//  - a failed run that was not ended leaves no temporary file;
//  - an injection that was to end the run ended it;
//  - after an ended run, a plain run still succeeds despite any leftover.
// Some calls also have a fixed expected outcome: they must fail the run, or
// must not.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mounts.h"
#include "setups.h"
#include "tool_facts.h"
#include "tool_runner.h"

struct fault_scenario {
    const char* name;
    std::string tool;
    std::string target; // the file whose safety is checked
    std::function<void(const fs::path&, mount_stack&)> lay_out;
    std::optional<bytes> old_content; // none: the target starts missing
    bytes new_content;
    std::vector<std::string> names_after; // the folder after a clean run
    const tool_facts& facts;
    std::set<bytes> failure_messages; // with the run's line ends
    bool in_place = false;            // rewritten in place, not renamed
    // A rewrite in place that fails puts the old bytes back, so that even
    // in place the target holds its old or its new content.
    bool in_place_failure_undone = false;
    bool keeps_what_it_carried = false;       // mode and extended attributes
    std::vector<std::string> calls_made = {}; // calls its clean run must make
    bool needs_mounts = false;
};

// What a scenario does to its folder beyond its setup.
using folder_change = std::function<void(const fs::path&, mount_stack&)>;

// The fault scenario of a standard one in the setup `where`, run with the
// program `tool`, whose lines end in `line_end`; `more` is done to the
// folder after the standard inputs are laid out and before the setup is
// made, and `more_names` are beside them afterwards. It is rewritten in
// place where the setup says so.
fault_scenario fault_scenario_of(
    const standard_scenario& s, const char* name, const std::string& tool,
    const std::string& line_end, const setup& where = setup_named("plain"),
    folder_change more = [](const fs::path&, mount_stack&) {},
    const std::vector<std::string>& more_names = {});

// The standard scenario `standard_name` run with `tool` in the
// "hard_linked" setup, so that it is rewritten in place, with a target of
// `size` patterned bytes where given (its standard old content otherwise).
fault_scenario hard_linked_scenario(const char* standard_name, const char* name,
                                    const std::string& tool, const std::string& line_end,
                                    std::optional<std::size_t> size = std::nullopt);

// A scratch folder laid out for a scenario, with any mounts that it needs;
// the mounts are undone before the folder goes.
class scenario_folder {
public:
    explicit scenario_folder(const fault_scenario& s) { s.lay_out(folder_.path(), mounts_); }

    const fs::path& path() const { return folder_.path(); }
    fs::path operator/(const std::string& name) const { return folder_ / name; }

private:
    scratch_folder folder_;
    mount_stack mounts_;
};

// What one injected run must end in, beyond the general rules.
enum class expect { any, failure, success };

// One injected run, as it ended.
struct fault_run {
    std::string injection; // what was done, for the reports
    run_result result;
    bool was_to_end = false;         // the injection was to end the process
    bool ended = false;              // it ended at the injected call
    bool may_be_unsaid = false;      // the failure was that of the message's own write
    bool removal_failed = false;     // a temporary file could not be removed
    bool said_not_supported = false; // the file system said it cannot hold a property
    expect expected = expect::any;
};

struct fault_tally {
    int failed_calls = 0;
    int ends = 0;
    int expected_outcomes = 0;
    std::vector<std::string> violations;
};

// The target in `folder`, or nothing where there is none.
std::optional<bytes> target_content(const fault_scenario& s, const fs::path& folder);

// Checks `run`, made in `folder`, against the rules, and adds what it breaks
// to `t`. After an ended run, `plain_run` runs the tool once more there.
void check_fault_run(const fault_scenario& s, const fs::path& folder, const fault_run& run,
                     const std::function<run_result(const fs::path&)>& plain_run, fault_tally& t);

// Adds `what`, with how `run` ended, to `t`.
void add_violation(fault_tally& t, const fault_scenario& s, const fault_run& run,
                   const std::string& what);
