/*
 * Compares byte strings for EXPECT_SAME_BYTES, which passes the source text of both arguments
 * along with their values. The overload for optional contents settles missing files and leaves two
 * present ones to the plain overload.
 */
#include "test_support.h"

testing::AssertionResult same_bytes(const char* actual_text, const char* expected_text,
                                    const bytes& actual, const bytes& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    // The search stops at the shorter end: 4095 bytes against the same 4096 differ first at offset
    // 4095.
    const std::size_t shorter = std::min(actual.size(), expected.size());
    const std::size_t first =
        std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(shorter),
                      expected.begin())
            .first
        - actual.begin();
    return testing::AssertionFailure()
        << actual_text << " (" << actual.size() << " bytes) differs from " << expected_text << " ("
        << expected.size() << " bytes), first at offset " << first;
}

testing::AssertionResult same_bytes(const char* actual_text, const char* expected_text,
                                    const std::optional<bytes>& actual,
                                    const std::optional<bytes>& expected)
{
    if (actual && expected)
        return same_bytes(actual_text, expected_text, *actual, *expected);
    // At least one is missing here, so they are equal only when both are.
    if (actual == expected)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
        << (actual ? actual_text : expected_text) << " is there, the other is missing";
}
