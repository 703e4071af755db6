/*
 * Builds partial Merkle trees that prove chosen transactions, sends them through their encoding,
 * and checks that extraction returns the root and the chosen ids with their positions. Altered
 * copies of one small tree must each fail with a particular error, and cut or lengthened encodings
 * must fail to parse. The last test wraps a tree in a MerkleBlock made from a real block, where
 * extraction also compares the tree's root with the one in the header.
 */
#include "bitcoin/merkle_block.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "base/testing/vectors.hpp"
#include "bitcoin/merkle.hpp"
#include "vector_blocks.hpp"

namespace tarvenix::bitcoin {
namespace {

std::vector<uint256> random_txids(std::size_t n, std::mt19937& rng) {
    std::vector<uint256> out(n);
    for (auto& v : out)
        for (auto& b : v.bytes) b = static_cast<std::uint8_t>(rng());
    return out;
}

// An id to request that the block does not hold; from_block must pass over it without adding a
// match.
uint256 not_in_block() {
    uint256 v;
    v.bytes.fill(0x42);
    return v;
}

TEST(PartialMerkleTree, RandomSubsetsRoundTrip) {
    std::mt19937 rng(2459);
    // Mixes powers of two, their neighbours and other sizes, so that complete levels and levels
    // with an odd last node both occur.
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 31, 56, 100, 257}) {
        const auto txids = random_txids(n, rng);
        const uint256 root = merkle_root(txids);
        for (int density : {0, 1, 10, 50, 100}) {
            std::vector<bool> match(n);
            std::vector<MerkleMatch> expected;
            for (std::size_t i = 0; i < n; ++i) {
                // The remainder runs from 0 to 99, so density 0 matches nothing and density 100
                // matches everything, whatever the generator yields. Both special cases below are
                // thus reached for every size.
                match[i] = static_cast<int>(rng() % 100) < density;
                if (match[i]) expected.push_back({txids[i], static_cast<std::uint32_t>(i)});
            }
            SCOPED_TRACE(std::to_string(n) + " transactions, " + std::to_string(expected.size()) + " matched");
            const auto tree = PartialMerkleTree::build(txids, match);
            const Bytes encoded = tree.serialize();
            auto decoded = decode_partial_merkle_tree(encoded);
            ASSERT_TRUE(decoded) << to_string(decoded.error());
            EXPECT_EQ(decoded->serialize(), encoded);
            // Extracting from the built tree as well as the decoded one tells a fault in building
            // from a fault in the encoding.
            for (const PartialMerkleTree* t : std::array<const PartialMerkleTree*, 2>{&tree, &*decoded}) {
                auto extracted = t->extract_matches();
                ASSERT_TRUE(extracted) << to_string(extracted.error());
                EXPECT_EQ(extracted->root, root);
                EXPECT_EQ(extracted->matches, expected);
            }
            // Nothing matched leaves the root alone; everything matched, all leaves.
            if (expected.empty()) {
                // With no match below the root the walk stops there at once and stores that one
                // hash.
                EXPECT_EQ(tree.hashes(), std::vector<uint256>{root});
            }
            if (expected.size() == n) {
                // Every inner node has a match below it, so the walk descends to each leaf and
                // inner hashes are left for the reader to compute.
                EXPECT_EQ(tree.hashes(), txids);
            }
        }
    }
}

// A 7-transaction tree proving transactions 2 and 5, the base of the malformed variants.
struct Sample {
    std::vector<uint256> txids;
    PartialMerkleTree tree;
};

Sample sample() {
    std::mt19937 rng(5);
    Sample s{random_txids(7, rng), {}};
    std::vector<bool> match(7);
    match[2] = match[5] = true;
    // Walking down from the root gives 11 flag bits, 1 1 0 1 1 0 1 1 0 1 0, and 6 hashes: the
    // parent of 0 and 1, then leaves 2, 3, 4 and 5, then the parent of 6 with itself.
    s.tree = PartialMerkleTree::build(s.txids, match);
    return s;
}

TEST(PartialMerkleTree, MalformedTreesAreRejected) {
    const Sample s = sample();
    const auto& hashes = s.tree.hashes();
    const auto& bits = s.tree.bits();
    // The unaltered tree has to pass first, or the variants below could fail for a reason
    // unrelated to their change.
    ASSERT_TRUE(s.tree.extract_matches());
    // Each helper swaps one part and keeps the other from the sample, so a case differs from a
    // good tree in a single respect.
    auto with_hashes = [&](std::vector<uint256> hs) { return PartialMerkleTree(7, std::move(hs), bits); };
    auto with_bits = [&](std::vector<bool> bs) { return PartialMerkleTree(7, hashes, std::move(bs)); };
    std::vector<uint256> extra_hash = hashes;
    // Seven hashes for seven transactions still pass the check on the number of hashes, so the
    // surplus one is noticed after the walk, as unused.
    extra_hash.push_back(s.txids[0]);
    std::vector<uint256> missing_hash(hashes.begin(), hashes.end() - 1);
    std::vector<bool> extra_byte = bits;
    // Rounds 11 bits up to 16 and adds 8, giving 24: one whole byte more than the walk needs.
    extra_byte.resize((bits.size() + 7) / 8 * 8 + 8, false);
    std::vector<bool> padded = bits;  // padding inside the last byte is allowed
    padded.resize((bits.size() + 7) / 8 * 8, false);
    // Ten bits still outnumber the six hashes, so the early count check passes and the walk itself
    // runs out at the last node.
    std::vector<bool> short_bits(bits.begin(), bits.end() - 1);

    // Proving both copies of a duplicated last transaction.
    std::vector<uint256> dup = {s.txids[0], s.txids[1], s.txids[2], s.txids[2]};
    // Leaves 2 and 3 are both sent and are equal. The three-leaf list has the same root, because
    // its odd last leaf is paired with itself, so accepting this would prove one transaction at
    // two positions.
    const auto duplicated = PartialMerkleTree::build(dup, {false, false, true, true});

    struct Case {
        const char* name;
        PartialMerkleTree tree;
        // Empty means the tree must extract without error.
        std::optional<MerkleBlockError> error;
    };
    const Case cases[] = {
        {"as built", s.tree, std::nullopt},
        {"padded flags", with_bits(padded), std::nullopt},
        {"no transactions", PartialMerkleTree(0, {}, {}), MerkleBlockError::NoTransactions},
        {"too many transactions", PartialMerkleTree(16667, hashes, bits), MerkleBlockError::TooManyTransactions},
        {"more hashes than transactions", PartialMerkleTree(1, {s.txids[0], s.txids[1]}, {true, true}),
         MerkleBlockError::TooManyHashes},
        {"fewer bits than hashes", PartialMerkleTree(3, {s.txids[0], s.txids[1]}, {true}),
         MerkleBlockError::TooFewBits},
        {"extra hash", with_hashes(extra_hash), MerkleBlockError::UnusedHashes},
        {"missing hash", with_hashes(missing_hash), MerkleBlockError::Overrun},
        {"extra flag byte", with_bits(extra_byte), MerkleBlockError::UnusedBits},
        {"missing flag bit", with_bits(short_bits), MerkleBlockError::Overrun},
        {"duplicated siblings", duplicated, MerkleBlockError::DuplicateSiblings},
    };
    for (const auto& c : cases) {
        auto r = c.tree.extract_matches();
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << to_string(r.error());
        } else {
            EXPECT_TRUE(r) << c.name << ": " << to_string(r.error());
        }
    }
}

TEST(PartialMerkleTree, TruncatedAndOverfullEncodingsFailToParse) {
    const Bytes encoded = sample().tree.serialize();
    // Tries every proper prefix, the empty one included. A cut can fall inside a count or inside
    // the data it announces, and both must report the end of input.
    for (std::size_t cut = 0; cut < encoded.size(); ++cut) {
        auto r = decode_partial_merkle_tree(ByteSpan(encoded).first(cut));
        ASSERT_FALSE(r) << "cut at " << cut;
        EXPECT_EQ(r.error(), DecodeError::UnexpectedEof);
    }
    Bytes overfull = encoded;
    overfull.push_back(0x00);
    auto r = decode_partial_merkle_tree(overfull);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DecodeError::TrailingBytes);

    // A hash count far beyond the bytes given is refused before anything is allocated.
    Bytes huge = {7, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x01};
    // Leaves room for two 32-byte hashes, while the size prefix claims 0x01ffffff, or 33,554,431.
    huge.resize(huge.size() + 64, 0);
    r = decode_partial_merkle_tree(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DecodeError::UnexpectedEof);
}

TEST(MerkleBlock, ProofOfRealTransactionsRoundTrips) {
    TVX_LOAD_VECTOR_OR_SKIP(raw, "block413567.raw");
    auto block = decode_block(testing::as_bytes(raw));
    ASSERT_TRUE(block) << to_string(block.error());
    const auto txids = block_txids(*block);
    // Kept in ascending order because matches come out from left to right and are compared with
    // this list position by position.
    const std::vector<std::uint32_t> wanted = {0, 17, 18, 777, 1556};
    std::unordered_set<uint256, Uint256Hasher> requested = {not_in_block()};
    for (auto i : wanted) requested.insert(txids[i]);

    const auto proof = MerkleBlock::from_block(*block, requested);
    const Bytes encoded = proof.serialize();
    auto decoded = decode_merkle_block(encoded);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(decoded->header, block->header);
    EXPECT_EQ(decoded->serialize(), encoded);
    auto matches = decoded->extract_matches();
    ASSERT_TRUE(matches) << to_string(matches.error());
    // Stops the test on a wrong count, since the loop below indexes the matches by the wanted
    // list.
    ASSERT_EQ(matches->size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        EXPECT_EQ((*matches)[i].index, wanted[i]);
        EXPECT_EQ((*matches)[i].txid, txids[wanted[i]]);
    }

    MerkleBlock other_header = *decoded;
    // One flipped bit in the header leaves the tree intact, so the walk succeeds and the
    // comparison with the header is what fails.
    other_header.header.merkle_root.bytes[0] ^= 1;
    auto mismatch = other_header.extract_matches();
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), MerkleBlockError::RootMismatch);
}

}  // namespace
}  // namespace tarvenix::bitcoin
