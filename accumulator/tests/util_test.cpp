/*
 * Checks the arithmetic that numbers the nodes of a forest. Leaves take positions from 0 and each
 * higher row continues where the row below ends, so a forest of 3 rows has leaves 0 to 7, then 8
 * to 11, 12 to 13 and 14. Small forests worked out by hand stand beside one of 63 rows, whose
 * positions nearly fill 64 bits. The root and proof tests take their row count from tree_rows, so
 * a fault there shows in them too.
 */
#include "accumulator/util.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace tarvenix::accumulator {
namespace {

constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// The result is the smallest r with 2^r at least the leaf count: 4 leaves fit in 2 rows, 5 need 3,
// and 0 and 1 both give 0.
TEST(ForestPositions, TreeRows) {
    const std::pair<std::uint64_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {kTop, 63}};
    for (const auto& [leaves, rows] : cases) EXPECT_EQ(tree_rows(leaves), rows) << leaves;
}

TEST(ForestPositions, RootPositionsAreExactlyTheTrees) {
    // There is one root for each set bit of the leaf count: 7 is 111 in binary, so trees of 4, 2
    // and 1 leaves have their roots at 12, 10 and 6.
    const std::pair<std::uint64_t, std::set<std::uint64_t>> cases[] = {
        {8, {14}}, {7, {6, 10, 12}}, {5, {4, 12}}, {3, {2, 4}}, {1, {0}}, {2, {2}}, {6, {10, 12}},
    };
    for (const auto& [leaves, roots] : cases) {
        const std::uint8_t rows = tree_rows(leaves);
        // Every position of the forest and the one past its end.
        for (std::uint64_t pos = 0; pos < (std::uint64_t{2} << rows); ++pos) {
            EXPECT_EQ(is_root_position(pos, leaves, rows), roots.contains(pos)) << leaves << " leaves, position " << pos;
        }
    }
}

TEST(ForestPositions, DetectRowAndArithmetic) {
    EXPECT_EQ(detect_row(0, 63), 0);
    EXPECT_EQ(detect_row(kTop - 1, 63), 0);
    EXPECT_EQ(detect_row(kTop, 63), 1);
    EXPECT_EQ(detect_row(~std::uint64_t{0} - 1, 63), 63);
    EXPECT_EQ(detect_row(~std::uint64_t{0}, 63), 64);
    // The row is the number of leading ones counted from bit 3: 13 is 1101, so row 2, while 15 is
    // 1111 and gives 4, one above the top row.
    EXPECT_EQ(detect_row(13, 3), 2);
    EXPECT_EQ(detect_row(14, 3), 3);
    EXPECT_EQ(detect_row(15, 3), 4);
    EXPECT_EQ(parent(0, 2), 4u);
    EXPECT_EQ(parent(3, 2), 5u);
    EXPECT_EQ(parent(5, 2), 6u);
    EXPECT_EQ(parent(kTop, 63), kTop | (kTop >> 1));
    EXPECT_EQ(sibling(4), 5u);
    EXPECT_EQ(sibling(5), 4u);
    // The largest forest: no shift of 64 bits anywhere, and nothing past the top is a root.
    EXPECT_TRUE(is_root_position(~std::uint64_t{0} - 1, kTop, 63));
    EXPECT_FALSE(is_root_position(~std::uint64_t{0}, kTop, 63));
    // kTop - 1 has bits 0 to 62 set, which makes 63 trees with none in row 63.
    EXPECT_FALSE(is_root_position(~std::uint64_t{0}, kTop - 1, 63));
}

TEST(ForestPositions, TranslateToLocal) {
    const std::vector<std::uint64_t> leaves63 = {0, 5, kTop - 1};
    const auto same = translate_to_local(leaves63, 63);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, leaves63);
    EXPECT_EQ(*translate_to_local(leaves63, 2), leaves63);  // row 0 is never range-checked here

    // Row 1 starts at 2^63 in the 63-row forest and at 4 in the forest of 2 rows; row 2 at
    // 2^63 + 2^62 and 6.
    const std::vector<std::uint64_t> upper = {kTop, kTop + 1, kTop | (kTop >> 1)};
    const auto local = translate_to_local(upper, 2);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, (std::vector<std::uint64_t>{4, 5, 6}));

    // One position of a row above the forest fails the whole list.
    const std::vector<std::uint64_t> too_high = {0, kTop | (kTop >> 1) | (kTop >> 2)};
    const auto r = translate_to_local(too_high, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProofError::invalid_target());
}

TEST(ForestPositions, InForest) {
    struct Case {
        std::uint64_t pos63;
        std::uint8_t rows;
        bool in;
    };
    // In 2 rows, row 1 holds only offsets 0 and 1, so kTop + 2 is outside, and row 2 holds the
    // single top node.
    const Case cases[] = {
        {0, 0, true},     {1, 0, false},   {3, 2, true},    {4, 2, false},         {kTop, 2, true},
        {kTop + 1, 2, true}, {kTop + 2, 2, false}, {kTop | (kTop >> 1), 2, true}, {(kTop | (kTop >> 1)) + 1, 2, false},
        {kTop - 1, 63, true}, {~std::uint64_t{0} - 1, 63, true}, {~std::uint64_t{0}, 63, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_in_forest(c.pos63, c.rows), c.in) << c.pos63 << " in " << int(c.rows);
}

TEST(ForestPositions, ProofPositions) {
    struct Case {
        std::vector<std::uint64_t> targets;
        std::uint64_t leaves;
        std::vector<std::uint64_t> want;
    };
    // For targets 5 and 0 of 8 leaves, the siblings 4 and 1 are needed, then 11 and 9 beside the
    // parents 10 and 8; their parents 13 and 12 are each other's sibling, so nothing more. Targets
    // may come unsorted; the wanted positions ascend.
    const Case cases[] = {
        {{0, 1}, 4, {5}},
        {{6}, 4, {}},  // a root needs nothing
        {{0}, 8, {1, 9, 13}},
        {{5, 0}, 8, {1, 4, 9, 11}},
        {{3, 12}, 7, {2, 8}},
        {{}, 8, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_proof_positions(c.targets, c.leaves, tree_rows(c.leaves)), c.want) << c.leaves;
    }
}

TEST(ForestPositions, ReadU64) {
    // Nine bytes: the first read takes eight, lowest byte first, and leaves one, too few for the
    // second.
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    bitcoin::ByteReader r(bytes);
    const auto v = read_u64(r);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 0x0807060504030201u);
    const auto short_read = read_u64(r);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace tarvenix::accumulator
