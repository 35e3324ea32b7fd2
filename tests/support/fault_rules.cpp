#include "fault_rules.h"

#include <algorithm>
#include <map>
#include <ostream>

#include <sys/stat.h>

#include "kept_properties.h"

fault_scenario fault_scenario_of(const standard_scenario& s, const char* name,
                                 const std::string& tool, const std::string& line_end,
                                 const setup& where, folder_change more,
                                 const std::vector<std::string>& more_names)
{
    std::vector<std::string> names = s.names;
    for (const std::vector<std::string>& added : {where.added_names(s.target), more_names})
        names.insert(names.end(), added.begin(), added.end());
    std::sort(names.begin(), names.end());
    fault_scenario f{name,
                     tool,
                     s.target,
                     [s, &where, more](const fs::path& folder, mount_stack& mounts) {
                         lay_out(s, folder);
                         more(folder, mounts);
                         where.make(folder, s.target);
                     },
                     s.old_content,
                     s.new_content,
                     names,
                     s.tool,
                     failure_messages(s.tool, line_end)};
    f.in_place = where.in_place;
    return f;
}

fault_scenario hard_linked_scenario(const char* standard_name, const char* name,
                                    const std::string& tool, const std::string& line_end,
                                    std::optional<std::size_t> size)
{
    const standard_scenario& standard_one = standard(standard_name);
    const std::string target = standard_one.target;
    const std::optional<bytes> old_content =
        size ? std::optional<bytes>(level_of_size(*size)) : standard_one.old_content;
    fault_scenario s = fault_scenario_of(
        standard_one, name, tool, line_end, setup_named("hard_linked"),
        [=](const fs::path& folder, mount_stack&) { write_file(folder / target, *old_content); });
    s.old_content = old_content;
    s.new_content = new_content_from(standard_one, *old_content);
    return s;
}

std::optional<bytes> target_content(const fault_scenario& s, const fs::path& folder)
{
    const fs::path target = folder / s.target;
    return fs::exists(fs::symlink_status(target)) ? std::optional<bytes>(read_file(target))
                                                  : std::nullopt;
}

namespace {

// What the target carries besides its content, as "mode, then each
// attribute's name and value".
bytes carried_by(const fs::path& target)
{
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0)
        return "missing";
    bytes carried = std::to_string(status.st_mode);
    for (const auto& [name, value] : attributes_of(target))
        carried += "\n" + name + "=" + value;
    return carried;
}

// What the scenario's target carries when laid out, made once per scenario.
const bytes& carried_at_start(const fault_scenario& s)
{
    static std::map<std::string, bytes> carried;
    const auto found = carried.find(s.name);
    if (found != carried.end())
        return found->second;
    const scenario_folder folder(s);
    return carried[s.name] = carried_by(folder / s.target);
}

// Whether `content` is the form a rewrite in place of `old_content` with
// `new_content` leaves when its write fails part way: the first bytes new
// (none, some or all of them), the rest the old file's, no shorter than
// the new bytes written and never cut below the old length.
bool written_part_way(const bytes& content, const bytes& old_content, const bytes& new_content)
{
    for (std::size_t written = 0; written <= new_content.size(); ++written) {
        bytes expected = new_content.substr(0, written);
        if (written < old_content.size())
            expected += old_content.substr(written);
        if (content == expected)
            return true;
    }
    return false;
}

// What the target may hold after a run: its old or new content, or, in
// place, a new prefix over the old bytes where no put-back undid it (none
// is made for a failure on POSIX, nor for a process ended part way).
bool allowed_content(const fault_scenario& s, const fault_run& run,
                     const std::optional<bytes>& content)
{
    if (content == s.old_content || content == s.new_content)
        return true;
    return s.in_place && (!s.in_place_failure_undone || run.ended) && content && s.old_content
        && written_part_way(*content, *s.old_content, s.new_content);
}

} // namespace

void add_violation(fault_tally& t, const fault_scenario& s, const fault_run& run,
                   const std::string& what)
{
    const run_result& r = run.result;
    const bytes& said = said_by(s.facts, r);
    const bytes& other = said_elsewhere(s.facts, r);
    t.violations.push_back(run.injection + ": " + what + " (status " + std::to_string(r.status)
                           + ", said \"" + said + "\", other \"" + other + "\")");
}

// Whether `said` is a failure's line followed by the one that names the
// copy kept, which must be a file in `folder` holding the new content.
bool said_failure_keeping_a_copy(const fault_scenario& s, const bytes& said,
                                 const fs::path& folder)
{
    const std::string kept_line = "Its new content is kept in ";
    const std::size_t at = said.find(kept_line);
    if (at == bytes::npos || s.failure_messages.count(said.substr(0, at)) == 0)
        return false;
    const std::size_t end = said.find_first_of("\r\n", at);
    if (end == bytes::npos || (said.substr(end) != "\n" && said.substr(end) != "\r\n"))
        return false;
    // Beside the final file: the target's folder, or the one a link leads to.
    const std::string name = said.substr(at + kept_line.size(), end - at - kept_line.size());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (!name.empty() && entry.path().filename() == name && entry.is_regular_file()
            && !entry.is_symlink())
            return read_file(entry.path()) == s.new_content;
    return false;
}

void check_fault_run(const fault_scenario& s, const fs::path& folder, const fault_run& run,
                     const std::function<run_result(const fs::path&)>& plain_run, fault_tally& t)
{
    const run_result& r = run.result;
    const std::optional<bytes> content = target_content(s, folder);
    const bytes& said = said_by(s.facts, r);
    const bytes& other = said_elsewhere(s.facts, r);
    auto violation = [&](const std::string& what) { add_violation(t, s, run, what); };
    const bool said_failure =
        s.failure_messages.count(said) > 0 || said_failure_keeping_a_copy(s, said, folder);
    const bool said_success = said == s.facts.report;

    if (!allowed_content(s, run, content))
        violation(s.in_place && (!s.in_place_failure_undone || run.ended)
                      ? "the target holds neither its old nor its new content, nor new bytes "
                        "written part way over the old"
                      : "the target holds neither its old nor its new content");
    if (r.status == 0 && content != s.new_content)
        violation("status 0 without the new content");
    if (r.status == 0 && s.keeps_what_it_carried && !run.said_not_supported
        && carried_by(folder / s.target) != carried_at_start(s))
        violation("status 0 without the old file's mode, ACL and attributes");
    if (!run.ended && r.status != 0 && !said_failure && !run.may_be_unsaid)
        violation("a failure that was not said");
    if (run.expected == expect::failure && (r.status == 0 || !said_failure))
        violation("this failure must fail the run");
    if (run.expected == expect::success && (r.status != 0 || content != s.new_content))
        violation("this failure must not fail the run");
    if (run.expected != expect::any)
        ++t.expected_outcomes;
    // An ended run may have said its report first.
    if (!said.empty() && !(r.status == 0 && said_success) && !(r.status != 0 && said_failure)
        && !(run.ended && said_success))
        violation("an undocumented or misplaced message");
    if (!other.empty())
        violation("output on the wrong stream");
    if (run.was_to_end && !run.ended && r.status != 0)
        violation("an end that did not end the run");
    if (!run.ended && !run.removal_failed && names_in(folder) != s.names_after) {
        // A failure before the old content was replaced keeps the old names.
        std::vector<std::string> old_names = s.names_after;
        if (!s.old_content)
            old_names.erase(std::find(old_names.begin(), old_names.end(), s.target));
        if (names_in(folder) != old_names)
            violation("files left behind");
    }
    if (run.ended) {
        const run_result again = plain_run(folder);
        if (again.status != 0 || target_content(s, folder) != s.new_content)
            violation("the run after the end did not succeed");
    }
}
