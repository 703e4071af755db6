/*
 * Exercises the accumulator state, a leaf count with the roots of its trees, through additions,
 * deletions, proof checks and its stored bytes. Most tests build a state from numbered leaves, run
 * a table of cases through modify, verify or deserialize, and compare the result with roots hashed
 * by hand. modify returns a new state and leaves its own object alone, so one starting state can
 * serve several calls. Targets are written in the numbering of a 63-row forest, while sibling
 * errors name positions in the forest's own, smaller numbering.
 */
#include "accumulator/stump.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accumulator/util.hpp"

namespace tarvenix::accumulator {
namespace {

using Hashes = std::vector<BitcoinNodeHash>;
// First position of row 1 when rows are numbered for a 63-row forest: row r starts at 2^64 - 2^(64
// - r), which for r = 1 is 2^63. Leaves, in row 0, have the same number in both numberings.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// Distinct for i below 65536, as only the low 16 bits are stored. The fixed last byte keeps
// leaf(0) from being all zero bytes, which would hash like an Empty child.
BitcoinNodeHash leaf(unsigned i) {
    BitcoinNodeHash::Bytes32 b{};
    b[0] = static_cast<std::uint8_t>(i);
    b[1] = static_cast<std::uint8_t>(i >> 8);
    b[31] = 0xa5;
    return BitcoinNodeHash(b);
}

Hashes leaves(unsigned n) {
    Hashes out;
    for (unsigned i = 0; i < n; ++i) out.push_back(leaf(i));
    return out;
}

// Adds all n leaves in a single call to an empty state. The check is an EXPECT because ASSERT
// macros can't be used in a function that returns a value.
Stump grown(unsigned n) {
    auto s = Stump{}.modify(leaves(n), {}, {});
    EXPECT_TRUE(s);
    return *s;
}

// Roots run from the largest tree to the smallest, one for each set bit of the leaf count: 3 is
// 0b11, so the tree of two comes first and the single leaf after it.
TEST(Stump, AdditionsKnownAnswers) {
    const BitcoinNodeHash a = leaf(0), b = leaf(1), c = leaf(2);
    EXPECT_EQ(grown(0), (Stump{{}, 0}));
    EXPECT_EQ(grown(1), (Stump{{a}, 1}));
    EXPECT_EQ(grown(2), (Stump{{parent_hash(a, b)}, 2}));
    EXPECT_EQ(grown(3), (Stump{{parent_hash(a, b), c}, 3}));
    // Additions one call at a time give the same state as in one call.
    auto step = Stump{}.modify(Hashes{a}, {}, {});
    ASSERT_TRUE(step);
    // b joins the lone root a to form the tree of two, which leaves c as a tree of its own.
    step = step->modify(Hashes{b, c}, {}, {});
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, grown(3));
}

// Deleting never lowers the leaf count: an emptied tree keeps its place with an Empty root, and a
// lone survivor moves up into its parent's place.
TEST(Stump, DeletionsKnownAnswers) {
    const BitcoinNodeHash a = leaf(0), b = leaf(1), c = leaf(2), d = leaf(3);
    struct Case {
        const char* name;
        Stump before;
        Hashes additions;
        Hashes del_hashes;
        Proof proof;
        Stump after;
    };
    // Deletion hashes pair with targets by index, while proof hashes follow ascending position. In
    // the last row d and a go with targets 3 and 0, and the proof lists b (position 1) before c
    // (position 2). Once both are deleted, b and c move up a row and become the two children of
    // the root.
    const Case cases[] = {
        {"only leaf", grown(1), {}, {a}, {{0}, {}}, {{BitcoinNodeHash::empty()}, 1}},
        {"both leaves", grown(2), {}, {a, b}, {{0, 1}, {}}, {{BitcoinNodeHash::empty()}, 2}},
        {"left leaf: its sibling becomes the root", grown(2), {}, {a}, {{0}, {b}}, {{b}, 2}},
        {"surplus proof hashes are ignored", grown(2), {}, {a}, {{0}, {b, c, d}}, {{b}, 2}},
        {"no deletions: the proof is not read", grown(2), {c}, {}, {{7, 7}, {d}}, grown(3)},
        {"delete, then add into the emptied tree", grown(1), {b}, {a}, {{0}, {}}, {{b}, 2}},
        {"second tree of three", grown(3), {}, {c}, {{2}, {}}, {{parent_hash(a, b), BitcoinNodeHash::empty()}, 3}},
        {"one leaf of four, targets in any order", grown(4), {}, {d, a}, {{3, 0}, {b, c}},
         {{parent_hash(b, c)}, 4}},
    };
    for (const Case& c : cases) {
        const auto r = c.before.modify(c.additions, c.del_hashes, c.proof);
        ASSERT_TRUE(r) << c.name << ": " << debug(r.error());
        EXPECT_EQ(*r, c.after) << c.name;
        // Verified against the state before the deletion. Rows without deletions are left out,
        // since one of them carries two targets for no hashes.
        EXPECT_TRUE(c.del_hashes.empty() || c.before.verify(c.proof, c.del_hashes)) << c.name;
    }
}

// modify must report the exact error, and a refused call must leave the state it was called on as
// it was.
TEST(Stump, FaultsGiveTheirErrorAndLeaveTheInput) {
    const BitcoinNodeHash a = leaf(0), b = leaf(1), c = leaf(2), d = leaf(3);
    const BitcoinNodeHash cd = parent_hash(c, d);
    // In this forest's own numbering the leaves are 0 to 3, their parents 4 and 5, and the root 6.
    const Stump four = grown(4);
    // The largest accumulator: 63 trees.
    Stump largest{Hashes(63, a), kTop - 1};
    struct Case {
        const char* name;
        Stump stump;
        Hashes additions;
        Hashes del_hashes;
        Proof proof;
        StumpError want;
        const char* text;
    };
    // With target 0 and only b as proof, positions 0 and 1 give node 4, but nothing is left for
    // its sibling 5, hence MissingSibling(4). The number is the local one; as a target the same
    // node would be kTop. A repeated target can't stand in for the sibling either, even when its
    // hash is the same.
    const Case cases[] = {
        {"wrong deletion hash", four, {}, {c}, {{0}, {b, cd}},
         StumpError::invalid_proof(ProofError::roots_mismatch()), "InvalidProof(RootsMismatch)"},
        {"missing proof hash", four, {}, {a}, {{0}, {b}},
         StumpError::invalid_proof(ProofError::missing_sibling(4)), "InvalidProof(MissingSibling(4))"},
        {"surplus target", four, {}, {a, b}, {{0, 1, 2}, {cd}},
         StumpError::invalid_proof(ProofError::del_hashes_targets_mismatch(3, 2)),
         "InvalidProof(DelHashesTargetsMismatch { targets: 3, del_hashes: 2 })"},
        // Read in the forest's own numbering these two would name the inner node 4 and the
        // root 6, with the right hashes: they must not delete anything.
        {"leaf past the forest", four, {}, {parent_hash(a, b)}, {{4}, {cd}},
         StumpError::invalid_proof(ProofError::invalid_target()), "InvalidProof(InvalidTarget)"},
        {"node past the end of its row", four, {}, four.roots, {{kTop + 2}, {}},
         StumpError::invalid_proof(ProofError::invalid_target()), "InvalidProof(InvalidTarget)"},
        // Five leaves: slot 5 lies in the forest's numbering but holds no leaf.
        {"leaf slot after the last leaf", grown(5), {}, {leaf(5)}, {{5}, {leaf(4), leaf(6), parent_hash(a, b)}},
         StumpError::invalid_proof(ProofError::missing_sibling(5)), "InvalidProof(MissingSibling(5))"},
        {"row above the forest", four, {}, {a}, {{~std::uint64_t{0} - 3}, {}},
         StumpError::invalid_proof(ProofError::invalid_target()), "InvalidProof(InvalidTarget)"},
        {"odd node without its even sibling", four, {}, {b}, {{1}, {}},
         StumpError::invalid_proof(ProofError::missing_sibling(1)), "InvalidProof(MissingSibling(1))"},
        {"odd node paired with a copy of itself", grown(2), {}, {b, b}, {{1, 1}, {}},
         StumpError::invalid_proof(ProofError::missing_sibling(1)), "InvalidProof(MissingSibling(1))"},
        {"even node paired with a copy of itself", four, {}, {a, a}, {{0, 0}, {b, cd}},
         StumpError::invalid_proof(ProofError::missing_sibling(0)), "InvalidProof(MissingSibling(0))"},
        {"a root twice", grown(1), {}, {a, a}, {{0, 0}, {}},
         StumpError::invalid_proof(ProofError::roots_mismatch()), "InvalidProof(RootsMismatch)"},
        {"root count below the leaf count", Stump{{a}, 3}, {}, {}, {}, StumpError::roots_mismatch(), "RootsMismatch"},
        {"root count above the leaf count", Stump{{a, b}, 1}, {}, {}, {}, StumpError::roots_mismatch(), "RootsMismatch"},
        {"leaf count reaching bit 63", largest, {a}, {}, {}, StumpError::roots_mismatch(), "RootsMismatch"},
        {"top of the largest forest has no sibling", largest, {}, {a}, {{~std::uint64_t{0} - 1}, {b}},
         StumpError::invalid_proof(ProofError::missing_sibling(~std::uint64_t{0} - 1)),
         "InvalidProof(MissingSibling(18446744073709551614))"},
        {"past the top of the largest forest", largest, {}, {a}, {{~std::uint64_t{0}}, {}},
         StumpError::invalid_proof(ProofError::invalid_target()), "InvalidProof(InvalidTarget)"},
    };
    for (const Case& c : cases) {
        // Copied before the call, so that the comparison at the end of the loop can detect a write
        // to the input.
        const Stump before = c.stump;
        const auto r = c.stump.modify(c.additions, c.del_hashes, c.proof);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        EXPECT_EQ(debug(r.error()), c.text) << c.name;
        EXPECT_EQ(c.stump, before) << c.name;
        // This leaves the rows that expect InvalidProof, where verify has to refuse the same
        // proof. The others fail on the root or leaf count and carry no deletions.
        if (!c.del_hashes.empty() && c.additions.empty()) {
            EXPECT_FALSE(c.stump.verify(c.proof, c.del_hashes)) << c.name;
        }
    }
}

// Errors print nested, the outer kind around the inner one. An io error shows its kind alone: the
// message "x" does not appear in the text.
TEST(Stump, ErrorDebugTexts) {
    const std::pair<StumpError, const char*> cases[] = {
        {StumpError::io(IoError::unexpected_eof()), "Io(UnexpectedEof)"},
        {StumpError::io(IoError{IoErrorKind::InvalidData, "x"}), "Io(InvalidData)"},
        {StumpError::roots_mismatch(), "RootsMismatch"},
        {StumpError::invalid_proof(ProofError::io(IoErrorKind::InvalidData)), "InvalidProof(Io(InvalidData))"},
        {StumpError::invalid_proof(ProofError::invalid_target()), "InvalidProof(InvalidTarget)"},
        {StumpError::invalid_proof(ProofError::invalid_hash()), "InvalidProof(InvalidHash)"},
        {StumpError::invalid_proof(ProofError::oversized_allocation(70, 64)),
         "InvalidProof(OversizedAllocation { requested: 70, max: 64 })"},
        {StumpError::invalid_proof(ProofError::roots_mismatch()), "InvalidProof(RootsMismatch)"},
        {StumpError::invalid_proof(ProofError::missing_sibling(5)), "InvalidProof(MissingSibling(5))"},
        {StumpError::invalid_proof(ProofError::missing_proof_hash(9)), "InvalidProof(MissingProofHash(9))"},
        {StumpError::invalid_proof(ProofError::del_hashes_targets_mismatch(3, 2)),
         "InvalidProof(DelHashesTargetsMismatch { targets: 3, del_hashes: 2 })"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(debug(e), text);
}

TEST(Stump, StoredForm) {
    const Stump one = grown(1);
    bitcoin::ByteWriter w;
    one.serialize(w);
    // Leaf count and root count as 8 bytes each, least significant first, then the tag 2 of a
    // Present root. The 32 hash bytes appended below bring the total to 16 + 1 + 32 = 49.
    Bytes want = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    const BitcoinNodeHash root = leaf(0);
    want.insert(want.end(), root.bytes().begin(), root.bytes().end());
    ASSERT_EQ(w.size(), 49u);
    EXPECT_EQ(w.data(), want);

    // Every kind of root, followed by bytes that are not read.
    const Stump mixed{{leaf(7), BitcoinNodeHash::empty(), BitcoinNodeHash::placeholder()}, 0b1101};
    bitcoin::ByteWriter w2;
    mixed.serialize(w2);
    // A Present root takes a tag and 32 bytes, the other two kinds just a tag. The leaf count
    // 0b1101 has three set bits to match the three roots; otherwise reading it back would fail.
    EXPECT_EQ(w2.size(), 16u + 33 + 1 + 1);
    w2.u8(0xee);
    bitcoin::ByteReader r(w2.data());
    const auto back = Stump::deserialize(r);
    ASSERT_TRUE(back) << debug(back.error());
    EXPECT_EQ(*back, mixed);
    // The reader stops right after the last root, so a caller can store more data behind the
    // state.
    EXPECT_EQ(r.remaining(), 1u);
}

TEST(Stump, StoredFormRejects) {
    auto u64le = [](std::uint64_t v) {
        Bytes b;
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return b;
    };
    // In the table, braces list byte values and parentheses give a count: {2} is one byte holding
    // 2, Bytes(31, 0) is 31 zero bytes.
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const StumpError eof = StumpError::io(IoError::unexpected_eof());
    struct Case {
        const char* name;
        Bytes input;
        StumpError want;
    };
    // Counts are checked before roots are read. kTop has a single set bit and comes with one root,
    // so the counts agree there and it is bit 63 itself that is refused.
    const Case cases[] = {
        {"empty input", {}, eof},
        {"short leaf count", Bytes(7, 0), eof},
        {"no root count", u64le(1), eof},
        {"no root", cat({u64le(1), u64le(1)}), eof},
        {"short root", cat({u64le(1), u64le(1), {2}, Bytes(31, 0)}), eof},
        // Nothing is read after a wrong count: the missing roots do not matter.
        {"two roots for one leaf", cat({u64le(1), u64le(2)}), StumpError::roots_mismatch()},
        {"no roots for one leaf", cat({u64le(1), u64le(0)}), StumpError::roots_mismatch()},
        {"leaf count with bit 63", cat({u64le(kTop), u64le(1), {0}}), StumpError::roots_mismatch()},
        {"tag 3", cat({u64le(1), u64le(1), {3}}), StumpError::io(IoError{IoErrorKind::InvalidData, "unexpected tag for AccumulatorHash"})},
    };
    for (const Case& c : cases) {
        bitcoin::ByteReader r(c.input);
        const auto s = Stump::deserialize(r);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), c.want) << c.name << ": " << debug(s.error());
    }
}

TEST(Stump, VerifyWithoutUpdate) {
    // Seven leaves: trees of four (0-3), two (4, 5) and one (6).
    const Stump seven = grown(7);
    // Targets 5 and 1 need their siblings l[4] and l[0], and the parent of leaves 0 and 1 needs
    // the hash over leaves 2 and 3. Leaf 6 is a root already and needs nothing. By position the
    // proof is therefore 0, 4, then the inner node 9.
    const Hashes l = leaves(7);
    const Proof across_trees{{5, 1, 6}, {l[0], l[4], parent_hash(l[2], l[3])}};
    EXPECT_TRUE(seven.verify(across_trees, Hashes{l[5], l[1], l[6]}));
    // The proof is complete, so hashing gets all the way up, and the wrong leaf shows only as a
    // root that differs.
    const auto wrong = seven.verify(across_trees, Hashes{l[5], l[2], l[6]});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), StumpError::invalid_proof(ProofError::roots_mismatch()));
    EXPECT_EQ(seven.verify({{5, 1}, {}}, Hashes{l[5]}).error(),
              StumpError::invalid_proof(ProofError::del_hashes_targets_mismatch(2, 1)));
    // Three leaves need two roots, so the state itself is refused even though there is nothing to
    // prove.
    EXPECT_EQ((Stump{{l[0]}, 3}).verify({}, {}).error(), StumpError::roots_mismatch());
    // The same proof passes modify, which deletes the three leaves.
    const auto after = seven.modify({}, Hashes{l[5], l[1], l[6]}, across_trees);
    ASSERT_TRUE(after) << debug(after.error());
    // l[0] moves up beside the parent of leaves 2 and 3, l[4] becomes the root of its tree, and
    // the tree of leaf 6 is left Empty. The count stays 7.
    EXPECT_EQ(*after, (Stump{{parent_hash(l[0], parent_hash(l[2], l[3])), l[4], BitcoinNodeHash::empty()}, 7}));
}

}  // namespace
}  // namespace tarvenix::accumulator
