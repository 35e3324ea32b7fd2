#include "tool_facts.h"

#include <stdexcept>

std::set<bytes> tilepatch_failure_messages(const std::string& line_end)
{
    std::set<bytes> messages;
    for (const char* m : {"Unable to open level1.pln", "Unable to open tiles.pln",
                          "Unable to read level1.pln", "Unable to read tiles.pln",
                          "Unable to write level1.pln", "level1.pln is shorter than 4096 bytes",
                          "tiles.pln is shorter than 2560 bytes"})
        messages.insert(m + line_end);
    return messages;
}

std::set<bytes> zerofill_failure_messages(const std::string& line_end)
{
    return {"Unable to open empty.til" + line_end, "Unable to write empty.til" + line_end};
}

bytes patched(const bytes& level, const bytes& tiles)
{
    bytes expected = level.substr(0, 4096);
    expected.replace(3264, 64, tiles.substr(2496, 64));
    return expected;
}

const std::vector<standard_scenario>& standard_scenarios()
{
    static const std::vector<standard_scenario> scenarios = {
        {"tilepatch", tool_name::tilepatch, "level1.pln", old_level,
         patched(old_level, tile_source), {"level1.pln", "tiles.pln"}},
        {"zerofill_replacing", tool_name::zerofill, "empty.til", old_blank, blank, {"empty.til"}},
        {"zerofill_creating", tool_name::zerofill, "empty.til", std::nullopt, blank,
         {"empty.til"}},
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

void lay_out(const standard_scenario& s, const fs::path& folder)
{
    if (s.old_content)
        write_file(folder / s.target, *s.old_content);
    if (s.tool == tool_name::tilepatch)
        write_file(folder / "tiles.pln", tile_source);
}

bytes success_output(tool_name tool)
{
    return tool == tool_name::tilepatch ? tilepatch_report : "";
}

bool speaks_on_stdout(tool_name tool)
{
    return tool == tool_name::tilepatch;
}

std::set<bytes> failure_messages(tool_name tool, const std::string& line_end)
{
    return tool == tool_name::tilepatch ? tilepatch_failure_messages(line_end)
                                        : zerofill_failure_messages(line_end);
}
