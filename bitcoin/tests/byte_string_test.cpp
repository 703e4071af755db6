/*
 * Tests the byte strings, witnesses and lists that a decoded block is built from. They can borrow
 * their storage from a buffer or arena they don't own, and the rule under test is that a copy, a
 * move or growth beyond the range puts the contents in storage of their own. The early tests check
 * ordinary container behaviour, the middle ones borrowing and the witness encoding, and the last
 * takes parts out of a decoded block and uses them after the block is gone.
 */
#include "bitcoin/byte_string.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "bitcoin/arena.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/transaction.hpp"

namespace tarvenix::bitcoin {
namespace {

// Bytes rise by 31 and wrap at 256, so pattern(4) is 1, 32, 63, 94. As 31 is odd, 256 bytes pass
// before the sequence repeats, and a shifted or misplaced copy shows up.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return b;
}

TEST(ByteString, BehavesAsAByteVector) {
    ByteString s;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s, Bytes{});
    EXPECT_EQ(ByteSpan(s).size(), 0u);
    for (std::uint8_t b : pattern(300)) s.push_back(b);
    EXPECT_EQ(s, pattern(300));
    s.insert(s.begin() + 2, {0xaa, 0xbb});
    s.insert(s.end(), s.begin(), s.begin() + 4);  // from itself
    Bytes want = pattern(300);
    want.insert(want.begin() + 2, {0xaa, 0xbb});
    want.insert(want.end(), want.begin(), want.begin() + 4);
    EXPECT_EQ(s, want);
    s.erase(s.begin(), s.begin() + 5);
    want.erase(want.begin(), want.begin() + 5);
    EXPECT_EQ(s, want);
    s.resize(3);
    // Growing from 3 to 5 adds two bytes of 0x07 and pop_back takes one away, which leaves four.
    s.resize(5, 0x07);
    s.pop_back();
    EXPECT_EQ(s, (Bytes{want[0], want[1], want[2], 0x07}));
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(Bytes(ByteString{1, 2, 3}), (Bytes{1, 2, 3}));
}

TEST(ByteString, CopiesMovesAndComparesByContent) {
    const Bytes big = pattern(1 << 20);
    for (const Bytes& bytes : {Bytes{}, Bytes{0x00}, pattern(40), big}) {
        ByteString a(bytes);
        ByteString b = a;
        EXPECT_EQ(a, b);
        // Empty strings are exempt, since without contents their data pointers may be equal.
        EXPECT_TRUE(bytes.empty() || a.data() != b.data());
        ByteString c = std::move(a);
        EXPECT_EQ(c, bytes);
        // Assigning to a after it was moved from must work. The next line's self-move must keep
        // the contents, which standard containers don't promise.
        a = c;
        c = std::move(c);
        EXPECT_EQ(c, bytes);
        EXPECT_EQ(a, bytes);
    }
    EXPECT_LT(ByteString({1, 2}), ByteString({1, 3}));
    // Order is lexicographic, so a prefix sorts before the longer string.
    EXPECT_LT(ByteString({1, 2}), ByteString({1, 2, 0}));
    EXPECT_NE(ByteString({1, 2}), (Bytes{1, 2, 0}));
}

TEST(ByteString, BorrowedBytesAreWrittenInPlaceAndLeaveOnGrowthCopyOrMove) {
    Bytes storage = pattern(8);
    ByteString s;
    // The string uses these four bytes without owning them, so storage has to outlive it.
    s.borrow(storage.data(), 4);
    s[0] = 0xee;  // in place: the range belongs to this string
    EXPECT_EQ(storage[0], 0xee);
    ByteString copy = s;
    ByteString moved = std::move(s);
    EXPECT_NE(copy.data(), storage.data());
    EXPECT_NE(moved.data(), storage.data());
    // The range is full at four bytes, so a fifth needs new storage. s was moved from above but
    // still holds its bytes, because moving a borrowed string copies them.
    s.push_back(0x99);
    EXPECT_NE(s.data(), storage.data());
    EXPECT_EQ(s, (Bytes{0xee, storage[1], storage[2], storage[3], 0x99}));
    EXPECT_EQ(storage[4], pattern(8)[4]);  // growth never writes past the range
    EXPECT_EQ(copy, moved);
    ByteString shrunk;
    shrunk.borrow(storage.data() + 4, 4);
    // Only the size drops to three; the range still has room for four.
    shrunk.pop_back();
    const ByteString three{1, 2, 3};
    shrunk = three;  // fits the range: written in place
    EXPECT_EQ(storage[4], 1);
    EXPECT_EQ(shrunk.data(), storage.data() + 4);
    // Five bytes exceed the range of four, so this assignment has to leave it.
    shrunk = ByteString({1, 2, 3, 4, 5});
    EXPECT_NE(shrunk.data(), storage.data() + 4);
    EXPECT_EQ(shrunk, (Bytes{1, 2, 3, 4, 5}));
}

TEST(Witness, KeepsItemsInTheirEncodedForm) {
    const Witness none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.begin(), none.end());
    // One empty item is not the same as no items: the encodings are 01 00 and 00.
    const Witness one_empty{Bytes{}};
    EXPECT_FALSE(one_empty.empty());
    ASSERT_EQ(one_empty.size(), 1u);
    EXPECT_TRUE(one_empty[0].empty());
    EXPECT_EQ(Bytes(none.encoded().begin(), none.encoded().end()), Bytes{0x00});
    EXPECT_EQ(Bytes(one_empty.encoded().begin(), one_empty.encoded().end()), (Bytes{0x01, 0x00}));
    EXPECT_NE(none, one_empty);

    const Bytes big = pattern(70'000);  // a five-byte length
    Witness w{Bytes{0x30, 0x44}, big, Bytes(253, 0x02)};
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], big);
    EXPECT_EQ(w.back(), Bytes(253, 0x02));
    // The count, then each item behind its length: 1 + 3 + 70005 + 256 = 70265 bytes.
    EXPECT_EQ(w.encoded().size(), 1 + (1 + 2) + (5 + big.size()) + (3 + 253));
    EXPECT_EQ(std::vector<Bytes>(w), (std::vector<Bytes>{Bytes{0x30, 0x44}, big, Bytes(253, 0x02)}));
    EXPECT_THROW(w.at(3), std::out_of_range);
    // Replacing 70,000 bytes by one shrinks both the item and its length field, so the item behind
    // it has to move.
    w.set(1, Bytes{0x05});
    w.set(2, w[0]);  // from itself
    EXPECT_EQ(w, (Witness{Bytes{0x30, 0x44}, Bytes{0x05}, Bytes{0x30, 0x44}}));
    w.clear();
    EXPECT_EQ(w, none);

    // The item count's own length grows at 253 items.
    Witness many;
    std::vector<Bytes> items;
    // Item sizes cycle from 0 to 4. The 253rd push widens the count from one byte to three, which
    // shifts all the items already stored.
    for (std::size_t i = 0; i < 300; ++i) {
        items.push_back(pattern(i % 5, static_cast<std::uint8_t>(i)));
        many.push_back(items.back());
        ASSERT_EQ(many.size(), i + 1);
    }
    EXPECT_EQ(std::vector<Bytes>(many), items);
    EXPECT_EQ(many, Witness(items));
    EXPECT_EQ(many.encoded()[0], 0xfd);
}

TEST(ArenaVector, ListsInAnArenaLeaveItOnGrowthCopyOrMove) {
    const ArenaRef arena = Arena::create(64);
    ArenaVector<TxOut> outs;
    outs.assign_in_arena(arena.share_unpublished(), 3);
    Bytes script_bytes = pattern(30);
    for (auto& o : outs) {
        // Each script borrows its own copy in the arena, so list and script bytes both live there.
        o.value = 7;
        o.script_pubkey.bytes().borrow(arena->copy(script_bytes), script_bytes.size());
    }
    const TxOut* in_arena = outs.data();
    ArenaVector<TxOut> copy = outs;
    ArenaVector<TxOut> moved = std::move(outs);
    EXPECT_NE(copy.data(), in_arena);
    EXPECT_NE(moved.data(), in_arena);
    EXPECT_EQ(copy, moved);
    // outs was moved from, yet it still has its three elements, so this makes four. Growing moves
    // the list out of the arena with its scripts intact.
    outs.push_back(TxOut{1, Script{0x51}});
    EXPECT_EQ(outs.size(), 4u);
    EXPECT_EQ(outs[0].script_pubkey.bytes(), script_bytes);
    EXPECT_EQ(outs[3], (TxOut{1, Script{0x51}}));
    EXPECT_EQ(std::vector<TxOut>(moved), std::vector<TxOut>(copy));
    EXPECT_THROW(moved.at(3), std::out_of_range);
}

// A decoded block's transactions (and their parts) outlive the block once taken out of it,
// whichever way they are taken; the sanitizers see any reference left into its storage.
TEST(ArenaVector, TransactionsTakenOutOfADecodedBlockOutliveIt) {
    Transaction tx;
    tx.inputs.push_back(TxIn{OutPoint{uint256{}, 1}, Script(ByteString(pattern(107))), 5, {pattern(72), Bytes{}}});
    tx.inputs.push_back(TxIn{OutPoint{uint256{}, 2}, Script{}, 6, {}});
    tx.outputs.push_back(TxOut{50, Script(ByteString(pattern(25)))});
    Block block;
    block.txdata = {tx, tx};
    const Bytes raw = block.serialize();

    std::vector<Transaction> taken;
    std::vector<TxIn> inputs;
    std::vector<Script> scripts;
    std::vector<Witness> witnesses;
    std::vector<Transaction> whole;
    {
        auto decoded = decode_block(raw);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, block);
        EXPECT_EQ(decoded->serialize(), raw);
        // The whole transaction is copied before parts of it are moved out below.
        taken.push_back(decoded->txdata[0]);
        taken.push_back(std::move(decoded->txdata[1]));
        inputs.push_back(std::move(decoded->txdata[0].inputs[0]));
        scripts.push_back(std::move(decoded->txdata[0].outputs[0].script_pubkey));
        witnesses.push_back(std::move(decoded->txdata[0].inputs[1].witness));
        // Taken last: by now txdata[0] has lost parts to the moves above, so only whole[1] is
        // compared later.
        whole = std::move(decoded->txdata);
    }
    EXPECT_EQ(taken[0], tx);
    EXPECT_EQ(taken[1], tx);
    EXPECT_EQ(inputs[0], tx.inputs[0]);
    EXPECT_EQ(scripts[0], tx.outputs[0].script_pubkey);
    EXPECT_EQ(witnesses[0], tx.inputs[1].witness);
    ASSERT_EQ(whole.size(), 2u);
    // This transaction was already moved into taken, and still has to equal tx: taking it out of
    // the block's storage leaves the source unchanged.
    EXPECT_EQ(whole[1], tx);
    EXPECT_EQ(whole[1].txid(), tx.txid());
    EXPECT_EQ(whole[1].wtxid(), tx.wtxid());
}

}  // namespace
}  // namespace tarvenix::bitcoin
