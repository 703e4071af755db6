// The accumulator against the reference forest, which keeps every node and was written from
// the definitions alone.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "accumulator/stump.hpp"
#include "accumulator/util.hpp"
#include "forest/forest.hpp"

namespace tarvenix::accumulator {
namespace {

using Hashes = std::vector<BitcoinNodeHash>;
using testing::ReferenceForest;
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

BitcoinNodeHash named(std::uint8_t tag) {
    BitcoinNodeHash::Bytes32 b{};
    b.fill(tag);
    return BitcoinNodeHash(b);
}

TEST(ReferenceForest, HandCheckedCases) {
    const BitcoinNodeHash a = named(1), b = named(2), c = named(3), d = named(4);

    ReferenceForest two;
    two.add(Hashes{a, b});
    EXPECT_EQ(two.roots(), Hashes{parent_hash(a, b)});
    EXPECT_EQ(two.prove(Hashes{b}), (Proof{{1}, {a}}));
    two.remove(Hashes{a});
    // b took its parent's place, the root, in row 1.
    EXPECT_EQ(two.roots(), Hashes{b});
    EXPECT_EQ(two.position_of(b), kTop);
    EXPECT_EQ(two.leaf_at(kTop), b);
    EXPECT_EQ(two.prove(Hashes{b}), (Proof{{kTop}, {}}));
    two.remove(Hashes{b});
    EXPECT_EQ(two.roots(), Hashes{BitcoinNodeHash::empty()});
    EXPECT_EQ(two.leaves(), 2u);

    ReferenceForest four;
    four.add(Hashes{a, b, c, d});
    four.remove(Hashes{a});
    EXPECT_EQ(four.position_of(b), kTop);  // row 1, index 0: local position 4
    EXPECT_EQ(four.prove(Hashes{c}), (Proof{{2}, {d, b}}));
    EXPECT_EQ(four.roots(), Hashes{parent_hash(b, parent_hash(c, d))});

    // An emptied tree: the next leaf takes the place of the parent it would have had.
    ReferenceForest three;
    three.add(Hashes{a, b, c});
    EXPECT_EQ(three.roots(), (Hashes{parent_hash(a, b), c}));
    three.remove(Hashes{c});
    EXPECT_EQ(three.roots(), (Hashes{parent_hash(a, b), BitcoinNodeHash::empty()}));
    three.add(Hashes{d});
    EXPECT_EQ(three.roots(), Hashes{parent_hash(parent_hash(a, b), d)});
    EXPECT_EQ(three.position_of(d), kTop + 1);
    EXPECT_EQ(three.prove(Hashes{d}), (Proof{{kTop + 1}, {parent_hash(a, b)}}));
}

struct RandomRun {
    std::uint64_t seed;
    int rounds;
    int max_additions;
    int max_deletions;
};

class Randomised : public ::testing::TestWithParam<RandomRun> {};

TEST_P(Randomised, StumpFollowsTheForest) {
    const RandomRun run = GetParam();
    std::mt19937_64 rng(run.seed);
    auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    ReferenceForest forest;
    Stump stump;
    // One scratch for every round, also across refused calls: what a call leaves in it must
    // never show in the next one's result.
    ModifyScratch scratch;
    for (int round = 0; round < run.rounds; ++round) {
        Hashes additions(below(run.max_additions + 1));
        for (BitcoinNodeHash& h : additions) {
            if (below(16) == 0) continue;  // outputs that never enter the set stay Empty
            BitcoinNodeHash::Bytes32 bytes;
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
            h = BitcoinNodeHash(bytes);
        }
        Hashes held = forest.held_leaves();
        std::shuffle(held.begin(), held.end(), rng);
        held.resize(std::min<std::size_t>(held.size(), below(run.max_deletions + 1)));
        const Hashes& deletions = held;
        const Proof proof = forest.prove(deletions);

        if (!deletions.empty()) {
            // Exactly the hashes the accumulator asks for.
            const auto local = translate_to_local(proof.targets, tree_rows(stump.leaves));
            ASSERT_TRUE(local);
            ASSERT_EQ(proof.hashes.size(), get_proof_positions(*local, stump.leaves, tree_rows(stump.leaves)).size());
            const auto verified = stump.verify(proof, deletions);
            ASSERT_TRUE(verified) << "round " << round << ": " << debug(verified.error());
        }
        if (!proof.hashes.empty() && round % 7 == 0) {
            Proof cut = proof;
            cut.hashes.pop_back();
            ASSERT_FALSE(stump.modify(additions, deletions, cut, scratch)) << "round " << round;
        }
        const auto next = stump.modify(additions, deletions, proof, scratch);
        ASSERT_TRUE(next) << "round " << round << ": " << debug(next.error());
        ASSERT_EQ(*next, *stump.modify(additions, deletions, proof)) << "round " << round;
        forest.remove(deletions);
        forest.add(additions);
        ASSERT_EQ(next->leaves, forest.leaves()) << "round " << round;
        ASSERT_EQ(next->roots, forest.roots()) << "round " << round;
        stump = *next;

        bitcoin::ByteWriter w;
        stump.serialize(w);
        bitcoin::ByteReader r(w.data());
        const auto stored = Stump::deserialize(r);
        ASSERT_TRUE(stored);
        ASSERT_EQ(*stored, stump);
    }
}

// Growing runs cross every power of two up to 2^10 or 2^11; balanced ones empty whole trees;
// large batches give proofs over leaves at many rows.
INSTANTIATE_TEST_SUITE_P(Accumulator, Randomised,
                         ::testing::Values(RandomRun{1, 800, 4, 2}, RandomRun{2, 800, 3, 3}, RandomRun{3, 300, 10, 40},
                                           RandomRun{4, 800, 2, 2}));

}  // namespace
}  // namespace tarvenix::accumulator
