// The replace's one policy as a table: facts about the old file, its folder
// and its file system, and the route they lead to, without a disk. The
// real setups behind each fact are tested by the black-box, fault and
// file-system suites.

#include <gtest/gtest.h>

#include "replace_route.h"
#include "test_support.h"

namespace {

using ::operator<<;

struct route_case {
    const char* name;
    bool exists;
    void (*set)(replace_facts&);
    replace_route expected;
};

constexpr auto rename_over = replace_route::rename_over;
constexpr auto in_place = replace_route::rewrite_in_place;
constexpr auto create_directly = replace_route::create_directly;
constexpr auto cannot_open = replace_route::cannot_open;
constexpr auto cannot_write = replace_route::cannot_write;

const route_case cases[] = {
    {"plain_file", true, [](replace_facts&) {}, rename_over},
    {"missing_file", false, [](replace_facts&) {}, rename_over},
    {"not_a_regular_file", true, [](replace_facts& f) { f.regular = false; }, cannot_open},
    {"not_regular_and_hard_linked", true,
     [](replace_facts& f) {
         f.regular = false;
         f.other_links = true;
     }, cannot_open},
    {"link_to_nowhere", false, [](replace_facts& f) { f.dangling_link = true; }, cannot_open},
    {"hard_linked", true, [](replace_facts& f) { f.other_links = true; }, in_place},
    {"owner_unmapped", true, [](replace_facts& f) { f.owner_unknown = true; }, in_place},
    {"encrypted", true, [](replace_facts& f) { f.encrypted = true; }, in_place},
    {"link_changed_meanwhile", true, [](replace_facts& f) { f.final_name_known = false; },
     in_place},
    {"missing_name_too_long", false, [](replace_facts& f) { f.final_name_known = false; },
     cannot_open},
    {"no_temporary_name_fits", true, [](replace_facts& f) { f.temporary_name_fits = false; },
     in_place},
    {"missing_and_no_temporary_name_fits", false,
     [](replace_facts& f) { f.temporary_name_fits = false; }, cannot_open},
    {"fat", true, [](replace_facts& f) { f.keeps_short_names = true; }, in_place},
    {"archive", true, [](replace_facts& f) { f.renames_lose_content = true; }, in_place},
    {"missing_in_an_archive", false, [](replace_facts& f) { f.renames_lose_content = true; },
     create_directly},
    {"append_only_folder", true, [](replace_facts& f) { f.folder_allows_removal = false; },
     in_place},
    {"missing_in_an_append_only_folder", false,
     [](replace_facts& f) { f.folder_allows_removal = false; }, create_directly},
    {"sticky_folder_without_cap_fowner", true,
     [](replace_facts& f) { f.temporary_removable = false; }, in_place},
    {"folder_takes_no_new_file", true, [](replace_facts& f) { f.no_new_file = true; }, in_place},
    {"missing_where_no_new_file_is_taken", false,
     [](replace_facts& f) { f.no_new_file = true; }, cannot_open},
    {"attributes_not_givable", true, [](replace_facts& f) { f.attributes_not_givable = true; },
     in_place},
    {"mount_point_or_held_open", true,
     [](replace_facts& f) { f.name_not_replaceable = true; }, in_place},
    {"missing_and_its_name_not_replaceable", false,
     [](replace_facts& f) { f.name_not_replaceable = true; }, cannot_write},
};

class ReplaceRoute : public testing::TestWithParam<route_case> {};

TEST_P(ReplaceRoute, FollowsFromTheFacts)
{
    const route_case& c = GetParam();
    replace_facts facts;
    facts.exists = c.exists;
    c.set(facts);
    EXPECT_EQ(static_cast<int>(route_for(facts)), static_cast<int>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Facts, ReplaceRoute, testing::ValuesIn(cases), row_name());

} // namespace
