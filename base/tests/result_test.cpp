/*
 * Exercises Result through two small parsers: parse_digit makes a value or an error, and
 * both_digits passes errors on with TVX_TRY_VOID.
 */
#include "base/result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvenix {
namespace {

enum class TestError { Bad, Worse };

Result<int, TestError> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(TestError::Bad);
    return c - '0';
}

Result<void, TestError> both_digits(char a, char b) {
    TVX_TRY_VOID(parse_digit(a));
    TVX_TRY_VOID(parse_digit(b));
    return {};
}

TEST(Result, CarriesValueOrError) {
    auto ok = parse_digit('7');
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), TestError::Bad);
    // value_or may be called on a failed Result, where value() would abort.
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_TRUE(both_digits('1', '2'));
    // The first digit passes, so the error comes from the second check.
    auto r = both_digits('1', 'z');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TestError::Bad);
}

TEST(Result, MovesOutValues) {
    Result<std::string, TestError> r{std::string(100, 'a')};
    // The rvalue overload of value() lets the string be moved out, not copied.
    std::string s = std::move(r).value();
    EXPECT_EQ(s.size(), 100u);
}

}  // namespace
}  // namespace tarvenix
