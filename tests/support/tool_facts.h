#pragma once

// The tools' facts as every suite knows them, written once: the report, the
// documented failure messages, what a patch makes of a level, and the three
// standard scenarios that the crash suites and the Windows fault suite run.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool_runner.h"

// tilepatch's report, which has no line break.
inline const bytes tilepatch_report = "4096 8x8 tiles written to level1.pln";

// The tools' documented failure messages, each line ending in `line_end`
// ("\r\n" at a Windows console).
std::set<bytes> tilepatch_failure_messages(const std::string& line_end);
std::set<bytes> zerofill_failure_messages(const std::string& line_end);

// What tilepatch must make of a level with these inputs: the level's first
// 4096 bytes with bytes 2496..2559 of the tiles at 3264..3327.
bytes patched(const bytes& level, const bytes& tiles);

// The inputs of the standard scenarios: images that differ at every offset,
// so that an off-by-one shows. Inline, so that they are made before any
// later global of a file that includes this header.
inline const bytes old_level = patterned(4096, 0);   // level1.pln before the patch
inline const bytes tile_source = patterned(4096, 128); // tiles.pln
inline const bytes old_blank = patterned(3000, 1);   // a short empty.til to be replaced
inline const bytes blank = bytes(4096, '\0');         // what zerofill makes: 4096 zero bytes

enum class tool_name { tilepatch, zerofill };

// One tool run on a plain folder: what is there before, and what must be
// there after a clean run.
struct standard_scenario {
    const char* name;
    tool_name tool;
    const char* target;              // the file whose safety is checked
    std::optional<bytes> old_content; // none: the target starts missing
    bytes new_content;
    std::vector<std::string> names;  // the folder's names, before and after
};

// "tilepatch", "zerofill_replacing" and "zerofill_creating", in that order.
const std::vector<standard_scenario>& standard_scenarios();
const standard_scenario& standard(const char* name);

// Writes the scenario's inputs into `folder`: its old target, and for
// tilepatch the tile source.
void lay_out(const standard_scenario& s, const fs::path& folder);

// What a clean run prints: the report for tilepatch, nothing for zerofill.
bytes success_output(tool_name tool);
// Whether the tool speaks on standard output (else on standard error).
bool speaks_on_stdout(tool_name tool);
std::set<bytes> failure_messages(tool_name tool, const std::string& line_end);
