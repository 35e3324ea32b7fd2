#pragma once

// Support for the tests' tables and assertions.
//
// Tables of cases: each row is a struct with a `name`, which names the case
// in CTest and in GoogleTest's messages.
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::ValuesIn(rows), row_name());
//
// A file whose rows sit in its own namespace brings the one printer in with
// `using ::operator<<;`, for GoogleTest to find beside the rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

#include "files.h"

// Names a case by its row's `name`.
struct row_name {
    template <typename Info> std::string operator()(const Info& info) const
    {
        return info.param.name;
    }
};

// Prints a row as its name, rather than as the bytes of the whole struct:
// GoogleTest's printer takes an operator<< where there is one.
template <typename Row,
          typename = std::enable_if_t<std::is_convertible_v<decltype(Row::name), std::string>>>
std::ostream& operator<<(std::ostream& os, const Row& row)
{
    return os << row.name;
}

// Whether `actual` holds exactly the bytes of `expected`; where not, says both
// sizes and the first offset where they differ, rather than dump kilobytes.
testing::AssertionResult same_bytes(const char* actual_text, const char* expected_text,
                                    const bytes& actual, const bytes& expected);
// The same for a file that may be missing (none).
testing::AssertionResult same_bytes(const char* actual_text, const char* expected_text,
                                    const std::optional<bytes>& actual,
                                    const std::optional<bytes>& expected);

#define EXPECT_SAME_BYTES(actual, expected) EXPECT_PRED_FORMAT2(same_bytes, actual, expected)
