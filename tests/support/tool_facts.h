#pragma once

// The tools' facts as every suite knows them, written once: one row per
// tool (its report, its failure messages and status, the stream it speaks
// on), what a patch makes of a level, and the three standard scenarios that
// the crash suites and the Windows fault suite run.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool_runner.h"

// tilepatch's report, which has no line break.
inline const bytes tilepatch_report = "4096 8x8 tiles written to level1.pln";

// How the tools' message lines end: on POSIX, and at a Windows console.
inline const std::string posix_line_end = "\n";
inline const std::string windows_line_end = "\r\n";

// One tool, as every suite knows it.
struct tool_facts {
    const char* name;
    const char* target;                // the file it rewrites
    bool speaks_on_stdout;             // where its messages go (else standard error)
    int failure_status;                // its exit status after a failure (-1 ends as 255)
    bytes report;                      // what a clean run prints
    std::vector<const char*> messages; // its documented failure messages, no line end
};

// Inline, as the images below, so that they are made before any later
// global of a file that includes this header.
inline const std::vector<const char*> tilepatch_messages = {
    "Unable to open level1.pln",
    "Unable to open tiles.pln",
    "Unable to read level1.pln",
    "Unable to read tiles.pln",
    "Unable to write level1.pln",
    "level1.pln is shorter than 4096 bytes",
    "tiles.pln is shorter than 2560 bytes",
    "Its new content is kept in NAME"};
inline const tool_facts tilepatch_facts = {
    "tilepatch",        // name
    "level1.pln",       // target
    true,               // speaks_on_stdout
    255,                // failure_status
    tilepatch_report,   // report
    tilepatch_messages, // messages
};
inline const std::vector<const char*> zerofill_messages = {
    "Unable to open empty.til", "Unable to write empty.til", "Its new content is kept in NAME"};
inline const tool_facts zerofill_facts = {
    "zerofill",        // name
    "empty.til",       // target
    false,             // speaks_on_stdout
    1,                 // failure_status
    "",                // report
    zerofill_messages, // messages
};

// The tool's failure messages, each line ending in `line_end`.
std::set<bytes> failure_messages(const tool_facts& tool, const std::string& line_end);
// What a run of the tool said on the tool's own stream, and on the other one.
const bytes& said_by(const tool_facts& tool, const run_result& r);
const bytes& said_elsewhere(const tool_facts& tool, const run_result& r);

// What tilepatch must make of a level with these inputs: the level's first
// 4096 bytes with bytes 2496..2559 of the tiles at 3264..3327.
bytes patched(const bytes& level, const bytes& tiles);

// The inputs of the standard scenarios: images that differ at every offset,
// so that an off-by-one shows. Inline, so that they are made before any
// later global of a file that includes this header.
// The level's and the tile source's patterns at any length.
inline bytes level_of_size(std::size_t size) { return patterned(size, 0); }
inline bytes tiles_of_size(std::size_t size) { return patterned(size, 128); }
inline const bytes old_level = level_of_size(4096);   // level1.pln before the patch
inline const bytes tile_source = tiles_of_size(4096); // tiles.pln
inline const bytes old_blank = patterned(3000, 1);    // a short empty.til to be replaced
inline const bytes blank = bytes(4096, '\0');         // what zerofill makes: 4096 zero bytes

// One tool run on a plain folder: what is there before, and what must be
// there after a clean run.
struct standard_scenario {
    const char* name;
    const tool_facts& tool;
    const char* target;               // the file whose safety is checked
    std::optional<bytes> old_content; // none: the target starts missing
    bytes new_content;
    std::vector<std::string> names; // the folder's names, before and after
};

// "tilepatch", "zerofill_replacing" and "zerofill_creating", in that order.
const std::vector<standard_scenario>& standard_scenarios();
const standard_scenario& standard(const char* name);

// What a clean run of the scenario's tool makes of `old` in place of the
// scenario's own old target: the patch of it for tilepatch, the blank image
// for zerofill.
bytes new_content_from(const standard_scenario& s, const bytes& old);

// Writes the scenario's inputs into `folder`: its old target, and for
// tilepatch the tile source.
void lay_out(const standard_scenario& s, const fs::path& folder);
