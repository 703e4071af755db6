/*
 * Compares Merkle roots, parents and branches with values put together from plain double SHA-256,
 * so that the tree code is not checked against itself. Small lists of made-up hashes show the
 * padding of odd levels and the mutation flag, and random lists of 1 to 17 leaves check that each
 * branch leads back to the root. The remaining tests build a two-transaction segwit block and
 * follow its witness root into the commitment looked up among the coinbase outputs.
 */
#include "bitcoin/merkle.hpp"

#include <gtest/gtest.h>

#include <random>

#include "bitcoin/hash.hpp"

namespace tarvenix::bitcoin {
namespace {

uint256 h(std::uint8_t n) {
    uint256 v;
    v.bytes[0] = n;
    // A nonzero byte at the far end keeps even h(0) distinct from the all-zero hash, which has a
    // meaning of its own in these trees.
    v.bytes[31] = 0xa5;
    return v;
}

// The reference for an inner node: both children concatenated into 64 bytes and hashed with
// sha256d.
uint256 pair(const uint256& a, const uint256& b) {
    Bytes cat(a.bytes.begin(), a.bytes.end());
    cat.insert(cat.end(), b.bytes.begin(), b.bytes.end());
    return sha256d(cat);
}

std::vector<uint256> random_hashes(std::size_t n, std::mt19937& rng) {
    std::vector<uint256> out(n);
    for (auto& v : out)
        for (auto& b : v.bytes) b = static_cast<std::uint8_t>(rng());
    return out;
}

TEST(Merkle, Sha256d64MatchesSha256dAndWorksInPlace) {
    std::mt19937 rng(7);
    Bytes in(64 * 5);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    Bytes out(32 * 5);
    sha256d64(out.data(), in.data(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(uint256::from_bytes(std::span<const std::uint8_t, 32>(out.data() + 32 * i, 32)),
                  sha256d(ByteSpan(in.data() + 64 * i, 64)));
    // Five 64-byte inputs shrink to five 32-byte outputs. Output i starts at 32 * i, never beyond
    // its own input at 64 * i, so input and output may share a buffer. The bytes after the first
    // 160 are not compared.
    sha256d64(in.data(), in.data(), 5);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST(Merkle, RootsOfSmallTrees) {
    const uint256 a = h(1), b = h(2), c = h(3);
    EXPECT_TRUE(merkle_root({}).is_zero());
    EXPECT_EQ(merkle_root({a}), a);
    EXPECT_EQ(merkle_root({a, b}), pair(a, b));
    // The odd c is paired with itself, while a single leaf is its own root and is not hashed
    // again.
    EXPECT_EQ(merkle_root({a, b, c}), pair(pair(a, b), pair(c, c)));
    EXPECT_EQ(merkle_parent(a, b), pair(a, b));
}

TEST(Merkle, MutationIsEqualHashesAtAnEvenPositionAndTheNext) {
    const uint256 a = h(1), b = h(2), c = h(3), d = h(4), e = h(5), f = h(6);
    struct Case {
        std::vector<uint256> hashes;
        bool mutated;
    };
    // Pairs start at even positions on every level. In {a, b, b, c} the equal hashes fall into
    // different pairs, whereas {a, b, c, d, e, f, e, f} has its third and fourth parents equal,
    // and those form a pair one level up.
    const Case cases[] = {
        {{a}, false},
        {{a, a}, true},
        {{a, b, c}, false},           // the padding copy of c is not a mutation
        {{a, b, c, c}, true},         // ... but the same list given in full is
        {{a, b, b, c}, false},        // equal neighbours across a pair boundary
        {{a, b, c, d, e, e}, true},
        {{a, b, c, d, e, f, e, f}, true},  // equal subtrees one level up
        {{a, b, c, d, e, f, f, e}, false},
    };
    for (const auto& [hashes, expected] : cases) {
        // Starts at the wrong answer, so the call must write the flag in both cases, false as well
        // as true.
        bool mutated = !expected;
        merkle_root(hashes, &mutated);
        EXPECT_EQ(mutated, expected) << hashes.size() << " hashes";
    }
    // The duplicate has the root of the list it imitates.
    EXPECT_EQ(merkle_root({a, b, c}), merkle_root({a, b, c, c}));
}

TEST(Merkle, BranchesLeadToTheRoot) {
    std::mt19937 rng(11);
    for (std::size_t n = 1; n <= 17; ++n) {
        const auto hashes = random_hashes(n, rng);
        const uint256 root = merkle_root(hashes);
        // Counts the levels above the leaves: 5 leaves need 3, since 4 < 5 <= 8, and a single leaf
        // needs none, so its branch is empty.
        std::size_t depth = 0;
        while ((std::size_t{1} << depth) < n) ++depth;
        for (std::size_t i = 0; i < n; ++i) {
            auto branch = merkle_branch(hashes, i);
            ASSERT_TRUE(branch);
            EXPECT_EQ(branch->size(), depth);
            EXPECT_EQ(merkle_root_from_branch(hashes[i], *branch, i), root) << n << " leaves, index " << i;
            // With one leaf, (i + 1) % n is the same leaf again and would rightly give the root.
            if (n > 1) {
                EXPECT_NE(merkle_root_from_branch(hashes[(i + 1) % n], *branch, i), root);
            }
        }
        EXPECT_FALSE(merkle_branch(hashes, n));
    }
    const std::vector<uint256> three = {h(1), h(2), h(3)};
    // Index 2 is binary 10: at the leaf level it is a left child beside its own copy, one level up
    // a right child beside the parent of the first two.
    EXPECT_EQ(*merkle_branch(three, 2), (std::vector<uint256>{h(3), pair(h(1), h(2))}));
}

// A segwit block: a coinbase with the reserved value and a commitment, and one spend with
// a witness.
Block segwit_block() {
    Block block;
    Transaction coinbase;
    coinbase.inputs.resize(1);
    // The null index marks this input as a coinbase, which spends no earlier output.
    coinbase.inputs[0].prevout.vout = OutPoint::kNullIndex;
    coinbase.inputs[0].script_sig = Script{0x01, 0x01};
    coinbase.inputs[0].witness = {Bytes(32, 0x00)};
    coinbase.outputs.push_back({50 * kCoin, Script{OP_TRUE}});
    Transaction spend;
    spend.inputs.resize(1);
    spend.inputs[0].prevout = {h(9), 0};
    spend.inputs[0].witness = {Bytes{0x30, 0x44}, Bytes(33, 0x02)};
    spend.outputs.push_back({kCoin, Script{OP_0, 0x14}});
    block.txdata = {coinbase, spend};
    return block;
}

// Header, then the 32-byte hash, then as many trailing zero bytes as asked for, to try scripts
// above the minimum length.
Script commitment_script(const uint256& hash, std::size_t extra = 0) {
    Bytes s(std::begin(kWitnessCommitmentHeader), std::end(kWitnessCommitmentHeader));
    s.insert(s.end(), hash.bytes.begin(), hash.bytes.end());
    s.insert(s.end(), extra, 0x00);
    return Script(std::move(s));
}

TEST(Merkle, WitnessRootTakesTheCoinbaseAsZero) {
    Block block = segwit_block();
    const uint256 root = block_witness_merkle_root(block);
    // The commitment sits inside the coinbase, so the coinbase's own hash cannot go into the root
    // it commits to; zero stands in its place.
    EXPECT_EQ(root, pair(uint256(), block.txdata[1].wtxid()));
    block.txdata[0].inputs[0].witness = {Bytes(32, 0x07)};
    EXPECT_EQ(block_witness_merkle_root(block), root);
    // A spend's witness does count, unlike the coinbase witness changed above.
    block.txdata[1].inputs[0].witness.push_back(Bytes{0x01});
    EXPECT_NE(block_witness_merkle_root(block), root);
}

TEST(Merkle, WitnessCommitmentIsTheLastQualifyingOutput) {
    Block block = segwit_block();
    const uint256 reserved;  // the coinbase's 32 zero bytes
    const uint256 expected = compute_witness_commitment(block_witness_merkle_root(block), reserved);
    EXPECT_EQ(expected, pair(block_witness_merkle_root(block), reserved));

    Script short_script = commitment_script(expected);
    // One byte below the minimum length, with the header still correct.
    short_script.bytes().pop_back();
    Script wrong_header = commitment_script(expected);
    wrong_header.bytes()[5] = 0xee;
    struct Case {
        std::vector<Script> extra_outputs;
        std::optional<std::size_t> index;  // output index found
    };
    // Output 0 is the coinbase's payment, so the first script added has index 1. With two
    // qualifying scripts the later wins, and a short one after a good one does not hide it.
    const Case cases[] = {
        {{}, std::nullopt},
        {{commitment_script(expected)}, 1},
        {{commitment_script(expected, 5)}, 1},  // longer scripts qualify too
        {{short_script}, std::nullopt},
        {{wrong_header}, std::nullopt},
        {{commitment_script(h(1)), commitment_script(expected)}, 2},
        {{commitment_script(expected), short_script}, 1},
    };
    for (const auto& c : cases) {
        Block b = block;
        // Adding outputs changes the coinbase but not the witness root, so the expected hash
        // computed earlier still holds.
        for (const auto& s : c.extra_outputs) b.txdata[0].outputs.push_back({0, s});
        const auto found = find_witness_commitment(b);
        ASSERT_EQ(found.has_value(), c.index.has_value()) << c.extra_outputs.size() << " extra outputs";
        if (!found) continue;
        EXPECT_EQ(found->output_index, *c.index);
        EXPECT_EQ(found->hash, expected);
    }
    // A block without transactions has no coinbase to search.
    EXPECT_FALSE(find_witness_commitment(Block{}));
}

}  // namespace
}  // namespace tarvenix::bitcoin
