/*
 * Pins compact-target difficulty, satoshi-to-BTC conversion and version hex to fixed expected
 * results.
 */
#include "rpc/result_format.hpp"

#include <gtest/gtest.h>

namespace tarvenix::rpc {
namespace {

TEST(ResultFormat, DifficultyAmountsAndVersion) {
    EXPECT_DOUBLE_EQ(difficulty(0x1d00ffff), 1.0);
    EXPECT_DOUBLE_EQ(difficulty(0x207fffff), 4.656542373906925e-10);
    // Exponent 0x1b is two below 0x1d, so this is 65535 * 256^2 / 0x0404cb.
    EXPECT_DOUBLE_EQ(difficulty(0x1b0404cb), 16307.420938523983);
    EXPECT_DOUBLE_EQ(amount_to_btc(5'000'000'000), 50.0);
    EXPECT_DOUBLE_EQ(amount_to_btc(1), 0.00000001);
    EXPECT_EQ(version_hex(0x20000000), "20000000");
    EXPECT_EQ(version_hex(1), "00000001");
    // A negative version shows its 32-bit two's complement pattern.
    EXPECT_EQ(version_hex(-1), "ffffffff");
}

}  // namespace
}  // namespace tarvenix::rpc
