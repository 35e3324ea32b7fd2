/*
 * Works out what a tool should say and leave behind from the constant facts in the header. The
 * scenarios refer to those facts rather than copy them, and the functions tell tilepatch from
 * zerofill by the address of the facts.
 */
#include "tool_facts.h"

#include <stdexcept>

std::set<bytes> failure_messages(const tool_facts& tool, const std::string& line_end)
{
    std::set<bytes> messages;
    for (const char* m : tool.messages)
        messages.insert(m + line_end);
    return messages;
}

const bytes& said_by(const tool_facts& tool, const run_result& r)
{
    return tool.speaks_on_stdout ? r.out : r.err;
}

const bytes& said_elsewhere(const tool_facts& tool, const run_result& r)
{
    return tool.speaks_on_stdout ? r.err : r.out;
}

bytes patched(const bytes& level, const bytes& tiles)
{
    // The level needs at least 3264 bytes and the tiles at least 2496, or the string calls throw.
    // Equal lengths of 64 keep a full level at 4096 bytes.
    bytes expected = level.substr(0, 4096);
    expected.replace(3264, 64, tiles.substr(2496, 64));
    return expected;
}

const std::vector<standard_scenario>& standard_scenarios()
{
    // Built on the first call and kept, so references to a scenario stay valid.
    static const std::vector<standard_scenario> scenarios = {
        {"tilepatch",
         tilepatch_facts,
         "level1.pln",
         old_level,
         patched(old_level, tile_source),
         {"level1.pln", "tiles.pln"}},
        {"zerofill_replacing", zerofill_facts, "empty.til", old_blank, blank, {"empty.til"}},
        {"zerofill_creating", zerofill_facts, "empty.til", std::nullopt, blank, {"empty.til"}},
    };
    return scenarios;
}

const standard_scenario& standard(const char* name)
{
    for (const standard_scenario& s : standard_scenarios())
        if (std::string(s.name) == name)
            return s;
    throw std::invalid_argument(std::string("no standard scenario ") + name);
}

bytes new_content_from(const standard_scenario& s, const bytes& old)
{
    // A copy of tilepatch_facts would not match here, even with equal fields.
    return &s.tool == &tilepatch_facts ? patched(old, tile_source) : s.new_content;
}

void lay_out(const standard_scenario& s, const fs::path& folder)
{
    // Without old content nothing is written, so the target starts missing.
    if (s.old_content)
        write_file(folder / s.target, *s.old_content);
    if (&s.tool == &tilepatch_facts)
        write_file(folder / "tiles.pln", tile_source);
}
