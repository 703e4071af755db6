/*
 * Checks that hexadecimal text parses in either case but is written in lower case.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace tarvenix {
namespace {

TEST(Hex, RoundTripsBothCases) {
    auto bytes = from_hex("00ffA5");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (Bytes{0x00, 0xff, 0xa5}));
    EXPECT_EQ(to_hex(*bytes), "00ffa5");
}

TEST(Hex, RejectsOddLengthAndNonDigits) {
    for (const char* bad : {"0", "abc", "zz", "0g", " 0"}) EXPECT_FALSE(from_hex(bad)) << bad;
    // Empty text is valid and gives no bytes rather than nullopt.
    EXPECT_TRUE(from_hex("")->empty());
}

}  // namespace
}  // namespace tarvenix
