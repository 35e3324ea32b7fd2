// Both tools keep what the file they rewrite carries (ACLs, extended
// attributes, set-id bits), in a scratch folder on the system's temporary
// file system.

#include <gtest/gtest.h>

#include "kept_properties.h"
#include "requirements.h"
#include "test_support.h"

namespace {

class KeptProperties : public testing::TestWithParam<property_row> {};

TEST_P(KeptProperties, RewritesKeepThem)
{
    scratch_folder scratch;
    SKIP_UNLESS_MET(why_attributes_are_unavailable(scratch.path()));
    if (GetParam().needs_root)
        SKIP_UNLESS_MET(unless_root("only root may set trusted.* and security.* attributes"));
    hand_to_unprivileged(scratch.path());
    check_rewrites_keep(GetParam(), scratch.path());
}

INSTANTIATE_TEST_SUITE_P(Rows, KeptProperties,
                         testing::ValuesIn(property_rows, property_rows + property_row_count),
                         row_name());

} // namespace
