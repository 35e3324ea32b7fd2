// The replace's one policy as a table: facts about the old file, its folder
// and its file system, and the route they lead to, without a disk; and,
// over every combination of the facts, the promises of replace_file.h that
// the table alone decides. The real setups behind each fact are tested by
// the black-box, fault and file-system suites.

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>

#include "replace_route.h"
#include "test_support.h"

namespace {

using ::operator<<;

// One row of the decision table: the starting facts, a change to them, and the route that must
// follow. FollowsFromTheFacts builds the facts from a row and hands them to route_for; nothing
// here touches a file.
struct route_case {
    const char* name;
    bool exists;
    // Rows pass lambdas without captures, which convert to this plain function pointer. The setter
    // changes the facts in place and names just those that differ from their defaults.
    void (*set)(replace_facts&);
    replace_route expected;
};

// Short names for the routes, at namespace scope so that the captureless lambdas in promises can
// use them as well as the table.
constexpr auto rename_over = replace_route::rename_over;
constexpr auto in_place = replace_route::rewrite_in_place;
constexpr auto create_directly = replace_route::create_directly;
constexpr auto cannot_open = replace_route::cannot_open;
constexpr auto cannot_write = replace_route::cannot_write;

// Nearly every row sets a single fact, so a mismatch points at the rule that moved. Several facts
// appear twice because the answer depends on whether the target exists: renames_lose_content gives
// in_place for an existing file but create_directly for a missing one.
const route_case cases[] = {
    {"plain_file", true, [](replace_facts&) {}, rename_over},
    {"missing_file", false, [](replace_facts&) {}, rename_over},
    {"not_a_regular_file", true, [](replace_facts& f) { f.not_regular = true; }, cannot_open},
    {"not_regular_and_hard_linked", true,
     [](replace_facts& f) {
         // Two facts that pull apart: other_links alone leads to in_place, as the hard_linked row
         // shows, while not_regular leads to cannot_open. Together they pin that the refusal wins.
         f.not_regular = true;
         f.other_links = true;
     },
     cannot_open},
    {"read_only_to_windows", true, [](replace_facts& f) { f.dos_read_only = true; }, cannot_open},
    {"hard_linked_by_another_user", true,
     [](replace_facts& f) {
         // Again a refusal against a fallback: other_links alone would allow in_place, and
         // links_untrusted must override it.
         f.other_links = true;
         f.links_untrusted = true;
     },
     cannot_open},
    {"set_id_in_a_shared_folder", true, [](replace_facts& f) { f.set_id = true; }, cannot_open},
    {"link_to_nowhere", false, [](replace_facts& f) { f.dangling_link = true; }, cannot_open},
    {"hard_linked", true, [](replace_facts& f) { f.other_links = true; }, in_place},
    {"owner_unmapped", true, [](replace_facts& f) { f.owner_unknown = true; }, in_place},
    {"encrypted", true, [](replace_facts& f) { f.encrypted = true; }, in_place},
    {"final_name_unknown", true, [](replace_facts& f) { f.final_name_unknown = true; }, in_place},
    {"missing_name_too_long", false, [](replace_facts& f) { f.final_name_unknown = true; },
     cannot_open},
    {"no_temporary_name_fits", true, [](replace_facts& f) { f.temporary_name_too_long = true; },
     in_place},
    {"missing_and_no_temporary_name_fits", false,
     [](replace_facts& f) { f.temporary_name_too_long = true; }, cannot_open},
    {"fat", true, [](replace_facts& f) { f.renames_alter_names = true; }, in_place},
    {"archive", true, [](replace_facts& f) { f.renames_lose_content = true; }, in_place},
    {"missing_in_an_archive", false, [](replace_facts& f) { f.renames_lose_content = true; },
     create_directly},
    {"append_only_folder", true, [](replace_facts& f) { f.directory_append_only = true; },
     in_place},
    {"missing_in_an_append_only_folder", false,
     [](replace_facts& f) { f.directory_append_only = true; }, create_directly},
    {"sticky_folder_without_cap_fowner", true,
     [](replace_facts& f) { f.temporary_unremovable = true; }, in_place},
    {"folder_takes_no_new_file", true, [](replace_facts& f) { f.no_new_file = true; }, in_place},
    {"missing_where_no_new_file_is_taken", false, [](replace_facts& f) { f.no_new_file = true; },
     cannot_open},
    {"metadata_refused", true, [](replace_facts& f) { f.metadata_refused = true; }, in_place},
    {"mount_point_or_held_open", true, [](replace_facts& f) { f.name_not_replaceable = true; },
     in_place},
    {"missing_and_its_name_not_replaceable", false,
     [](replace_facts& f) { f.name_not_replaceable = true; }, cannot_write},
};

class ReplaceRoute : public testing::TestWithParam<route_case> {};

TEST_P(ReplaceRoute, FollowsFromTheFacts)
{
    const route_case& c = GetParam();
    // Facts that a row leaves alone keep the defaults of replace_facts. The plain_file row, whose
    // setter does nothing, depends on those defaults leading to rename_over.
    replace_facts facts;
    facts.exists = c.exists;
    c.set(facts);
    // The casts make a mismatch print as two route numbers.
    EXPECT_EQ(static_cast<int>(route_for(facts)), static_cast<int>(c.expected));
}

// GoogleTest needs the names from row_name() to be unique within the suite and made of letters,
// digits and underscores. These tests register under Facts/ReplaceRoute, apart from the plain
// ReplaceRoute test below.
INSTANTIATE_TEST_SUITE_P(Facts, ReplaceRoute, testing::ValuesIn(cases), row_name());

// Every fact, by name, for the walk over their combinations.
struct named_fact {
    const char* name;
    // A pointer to member, so that one loop can set or print any fact by its index.
    bool replace_facts::*fact;
};

// The position in this list is the fact's bit number in the walk: exists is bit 0 and
// dangling_link is bit 5.
const named_fact every_fact[] = {
    {"exists", &replace_facts::exists},
    {"not_regular", &replace_facts::not_regular},
    {"dos_read_only", &replace_facts::dos_read_only},
    {"links_untrusted", &replace_facts::links_untrusted},
    {"set_id", &replace_facts::set_id},
    {"dangling_link", &replace_facts::dangling_link},
    {"final_name_unknown", &replace_facts::final_name_unknown},
    {"other_links", &replace_facts::other_links},
    {"owner_unknown", &replace_facts::owner_unknown},
    {"encrypted", &replace_facts::encrypted},
    {"temporary_name_too_long", &replace_facts::temporary_name_too_long},
    {"renames_alter_names", &replace_facts::renames_alter_names},
    {"renames_lose_content", &replace_facts::renames_lose_content},
    {"directory_append_only", &replace_facts::directory_append_only},
    {"temporary_unremovable", &replace_facts::temporary_unremovable},
    {"directory_unflushable", &replace_facts::directory_unflushable},
    {"no_new_file", &replace_facts::no_new_file},
    {"metadata_refused", &replace_facts::metadata_refused},
    {"name_not_replaceable", &replace_facts::name_not_replaceable},
};

// A fact added to replace_facts must join the walk.
static_assert(sizeof(replace_facts) == std::size(every_fact) * sizeof(bool),
              "every fact of replace_facts is in every_fact");

// A promise of replace_file.h: where it applies to the facts, the route must
// keep it.
struct route_promise {
    const char* says;
    // A promise is an implication: where this returns false, the route is not judged by it.
    bool (*applies)(const replace_facts&);
    bool (*kept)(replace_route);
};

// Promises may overlap, since one route can keep several: an existing file with both dos_read_only
// and other_links must get cannot_open, which also satisfies "never renamed over".
const route_promise promises[] = {
    {"a file with other links, an unmappable owner, FAT short names or in an archive is never "
     "renamed over",
     [](const replace_facts& f) {
         // The exists test matters here: a missing file has no links, owner or names to lose, so
         // this promise does not bind its route.
         return f.exists
             && (f.other_links || f.owner_unknown || f.renames_alter_names
                 || f.renames_lose_content);
     },
     [](replace_route r) { return r != rename_over; }},
    {"a folder that allows no removal never gets a temporary file",
     [](const replace_facts& f) { return f.directory_append_only; },
     [](replace_route r) { return r != rename_over; }},
    {"a missing file is never rewritten in place",
     [](const replace_facts& f) { return !f.exists; },
     [](replace_route r) { return r != in_place; }},
    {"an existing file is never created directly", [](const replace_facts& f) { return f.exists; },
     [](replace_route r) { return r != create_directly; }},
    {"a file NTFS marks read-only cannot be opened",
     [](const replace_facts& f) { return f.exists && f.dos_read_only; },
     [](replace_route r) { return r == cannot_open; }},
    {"a file another user could have hard-linked, or set-id in a shared folder, cannot be opened",
     [](const replace_facts& f) { return f.exists && (f.links_untrusted || f.set_id); },
     [](replace_route r) { return r == cannot_open; }},
    {"a link to nowhere cannot be opened", [](const replace_facts& f) { return f.dangling_link; },
     [](replace_route r) { return r == cannot_open; }},
};

std::string described(const replace_facts& f)
{
    std::ostringstream text;
    // Each fact ends with a space, so the failure text can append "(route" directly.
    for (const named_fact& n : every_fact)
        text << n.name << '=' << (f.*n.fact ? "true" : "false") << ' ';
    return text.str();
}

TEST(ReplaceRoute, KeepsTheHeadersPromisesForEveryCombinationOfFacts)
{
    // One bit per fact: 19 facts give 1 << 19 = 524288 combinations, few enough to try them all.
    constexpr unsigned long combinations = 1ul << std::size(every_fact);
    // Remembers which promises have already failed, so that one wrong rule gives one failure and
    // not thousands.
    bool broken[std::size(promises)] = {};
    for (unsigned long bits = 0; bits < combinations; ++bits) {
        replace_facts f;
        // Bit i decides fact i, so every fact is assigned and the defaults play no part. For
        // example, bits = 33 (binary 100001) sets exists and dangling_link, a pair that is skipped
        // below.
        for (std::size_t i = 0; i < std::size(every_fact); ++i)
            f.*every_fact[i].fact = ((bits >> i) & 1u) != 0;
        // A link to nowhere is found only where no file opened.
        if (f.exists && f.dangling_link)
            continue;
        const replace_route route = route_for(f);
        for (std::size_t p = 0; p < std::size(promises); ++p)
            if (!broken[p] && promises[p].applies(f) && !promises[p].kept(route)) {
                // The first combination that breaks each promise.
                broken[p] = true;
                // ADD_FAILURE does not end the test, so the walk goes on and can still report the
                // other promises.
                ADD_FAILURE() << promises[p].says << ": broken by " << described(f) << "(route "
                              << static_cast<int>(route) << ")";
            }
    }
}

} // namespace
