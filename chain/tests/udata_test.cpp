/*
 * Checks how outputs become accumulator leaves and how a block's spends and new outputs change the
 * accumulator. The first tests compare leaf hashes with one assembled byte by byte, and rebuild
 * output scripts from the inputs that spend them. The UpdateAcc fixture then puts the leaves of
 * three earlier outputs into both a Stump and a reference forest, and builds a block that spends
 * them. Its tests take proofs from the forest and pass them to update_acc. Both accumulators must
 * receive the same leaves in the same order, or the proofs would not fit the Stump's roots.
 */
#include <gtest/gtest.h>

#include <map>

#include <openssl/sha.h>

#include "chain/pruned_utreexo/proof_util.hpp"
#include "forest/forest.hpp"

namespace tarvenix::chain {
namespace {

using accumulator::BitcoinNodeHash;
using accumulator::Stump;

// All 32 bytes are equal, so the value reads the same in either byte order.
bitcoin::uint256 filled(std::uint8_t b) {
    bitcoin::uint256 h;
    h.bytes.fill(b);
    return h;
}

// Low byte first: v = 10 with n = 4 appends 0a 00 00 00. Keep n at 8 or less, since a shift by 64
// bits is undefined.
void append_le(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The leaf hash written out from its definition: SHA-512/256 over the tag digest twice, the
// block hash, txid, vout, header code and the serialized output.
bitcoin::Digest32 leaf_hash_by_hand(const bitcoin::uint256& block, const bitcoin::uint256& txid, std::uint32_t vout,
                                    std::uint32_t code, std::int64_t amount, const Bytes& script) {
    std::uint8_t tag[64];
    // The 9 is the tag's length without its terminating zero, which is not hashed.
    SHA512(reinterpret_cast<const unsigned char*>("UtreexoV1"), 9, tag);
    Bytes pre(tag, tag + 64);
    // Two copies of the 64-byte digest fill exactly one 128-byte SHA-512 block ahead of the leaf's
    // own fields.
    pre.insert(pre.end(), tag, tag + 64);
    pre.insert(pre.end(), block.bytes.begin(), block.bytes.end());
    pre.insert(pre.end(), txid.bytes.begin(), txid.bytes.end());
    append_le(pre, vout, 4);
    append_le(pre, code, 4);
    append_le(pre, static_cast<std::uint64_t>(amount), 8);
    // A CompactSize takes a single byte only up to 252. The 22-byte script used below gives 0x16;
    // a longer one would need a marker byte and a wider length.
    pre.push_back(static_cast<std::uint8_t>(script.size()));  // scripts below 253 bytes here
    pre.insert(pre.end(), script.begin(), script.end());
    return bitcoin::sha512_256(pre);
}

TEST(LeafHash, MatchesTheDefinition) {
    const Bytes script = {0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const bitcoin::TxOut out{12345, bitcoin::Script(script)};
    const auto block = filled(0xb1), txid = filled(0x7a);
    // A coinbase output at height 0 has header code 1; a plain one at height 5 has 10.
    EXPECT_EQ(get_leaf_hashes(txid, true, 2, out, 0, block), leaf_hash_by_hand(block, txid, 2, 1, 12345, script));
    EXPECT_EQ(get_leaf_hashes(txid, false, 2, out, 5, block), leaf_hash_by_hand(block, txid, 2, 10, 12345, script));
    // The code is twice the height, plus one for a coinbase: 2 * 5 + 0 = 10 and 2 * 0 + 1 = 1. The
    // height and the coinbase flag can therefore both be read back from it, as the LeafData checks
    // below do.
    EXPECT_EQ(header_code(5, false), 10u);
    EXPECT_EQ(header_code(0, true), 1u);
    const LeafData leaf{block, {txid, 2}, 10, out};
    EXPECT_EQ(leaf.leaf_hash(), leaf_hash_by_hand(block, txid, 2, 10, 12345, script));
    EXPECT_EQ(leaf.creation_height(), 5u);
    EXPECT_FALSE(leaf.is_coinbase());
}

// The prevout is fixed and not null, so a test can see that it is carried into the rebuilt leaf
// unchanged.
bitcoin::TxIn input_with(bitcoin::Script sig, bitcoin::Witness witness = {}) {
    bitcoin::TxIn in;
    in.prevout = {filled(0x11), 4};
    in.script_sig = std::move(sig);
    in.witness = std::move(witness);
    return in;
}

TEST(ReconstructLeaf, RebuildsEachScriptKind) {
    const Bytes key(33, 0x02), redeem = {0x51, 0xae};
    const auto key_hash = bitcoin::hash160(key);
    bitcoin::Script sig;
    // The key is pushed last, after the signature; its hash160 is what the expected script
    // contains.
    sig.push(Bytes(71, 0x30)).push(key);
    bitcoin::Script p2pkh;
    p2pkh.op(bitcoin::OP_DUP).op(bitcoin::OP_HASH160).push(key_hash).op(bitcoin::OP_EQUALVERIFY).op(bitcoin::OP_CHECKSIG);
    bitcoin::Script p2sh_sig;
    // The redeem script is the last push, and its hash160 must appear in the rebuilt output
    // script. The OP_0 before it must not affect the result.
    p2sh_sig.op(bitcoin::OP_0).push(redeem);
    bitcoin::Script p2sh;
    p2sh.op(bitcoin::OP_HASH160).push(bitcoin::hash160(redeem)).op(bitcoin::OP_EQUAL);
    bitcoin::Script p2wpkh;
    p2wpkh.op(bitcoin::OP_0).push(key_hash);
    bitcoin::Script p2wsh;
    // The witness script hash is a single 32-byte SHA-256, unlike the 20-byte hash160 that the
    // P2SH form uses for the same script.
    p2wsh.op(bitcoin::OP_0).push(bitcoin::sha256(redeem));
    const bitcoin::Script other{0x6a, 0x00};

    struct Case {
        SpkType spk;
        bitcoin::TxIn input;
        bitcoin::Script expected;
    };
    const Case cases[] = {
        {SpkType::of(SpkType::Kind::PubKeyHash), input_with(sig), p2pkh},
        {SpkType::of(SpkType::Kind::ScriptHash), input_with(p2sh_sig), p2sh},
        {SpkType::of(SpkType::Kind::WitnessV0PubKeyHash), input_with({}, {Bytes(71, 0x30), key}), p2wpkh},
        {SpkType::of(SpkType::Kind::WitnessV0ScriptHash), input_with({}, {Bytes{}, redeem}), p2wsh},
        // Other takes the script as it came and ignores the input.
        {SpkType::other(other), input_with(bitcoin::Script{0x4c}), other},
    };
    const auto block = filled(0xb2);
    for (const auto& c : cases) {
        // The compact leaf carries header code 11 (height 5, coinbase), amount 777 and the script
        // kind. The outpoint comes from the input and the block hash from the caller.
        auto leaf = reconstruct_leaf_data({11, 777, c.spk}, c.input, block);
        // ASSERT rather than EXPECT, because the lines below dereference the leaf.
        ASSERT_TRUE(leaf) << c.spk.debug();
        EXPECT_EQ(leaf->utxo.script_pubkey, c.expected) << c.spk.debug();
        EXPECT_EQ(leaf->utxo.value, 777);
        EXPECT_EQ(leaf->prevout, c.input.prevout);
        EXPECT_EQ(leaf->header_code, 11u);
        EXPECT_EQ(leaf->block_hash, block);
    }
}

TEST(ReconstructLeaf, ReportsWhyTheScriptCannotBeRebuilt) {
    using K = LeafErrorKind::Kind;
    const auto pkh = SpkType::of(SpkType::Kind::PubKeyHash);
    struct Case {
        SpkType spk;
        bitcoin::TxIn input;
        K kind;
    };
    // Each row breaks the source its script kind relies on. In the WitnessV0PubKeyHash row the
    // signature script does hold a push but the witness is empty, so EmptyStack shows that the one
    // is not used in place of the other. In the truncated row, 0x05 announces five bytes and only
    // one follows.
    const Case cases[] = {
        {pkh, input_with({}), K::EmptyStack},
        {pkh, input_with(bitcoin::Script{0x01, 0xaa, bitcoin::OP_1}), K::NotPushBytes},  // OP_1 is not a push
        {pkh, input_with(bitcoin::Script{0x01, 0xaa, 0x05, 0x01}), K::InvalidInstruction},  // truncated push
        {SpkType::of(SpkType::Kind::ScriptHash), input_with(bitcoin::Script{bitcoin::OP_CHECKSIG}), K::NotPushBytes},
        {SpkType::of(SpkType::Kind::WitnessV0PubKeyHash), input_with(bitcoin::Script{0x01, 0xaa}), K::EmptyStack},
        {SpkType::of(SpkType::Kind::WitnessV0ScriptHash), input_with({}), K::EmptyStack},
    };
    for (const auto& c : cases) {
        auto leaf = reconstruct_leaf_data({2, 1, c.spk}, c.input, filled(0));
        ASSERT_FALSE(leaf);
        EXPECT_EQ(leaf.error().kind, c.kind);
    }
    // OP_0 (0x00) and OP_PUSHDATA4 (0x4e) count as pushes.
    EXPECT_TRUE(reconstruct_leaf_data({2, 1, pkh}, input_with(bitcoin::Script{bitcoin::OP_0}), filled(0)));
    // After 0x4e come four little-endian length bytes, here 1, and then the single data byte 9.
    EXPECT_TRUE(reconstruct_leaf_data({2, 1, pkh}, input_with(bitcoin::Script{0x4e, 1, 0, 0, 0, 9}), filled(0)));
}

TEST(Unspendable, OpReturnAndOversizedScripts) {
    EXPECT_FALSE(is_unspendable(bitcoin::Script{}));
    EXPECT_TRUE(is_unspendable(bitcoin::Script{0x6a}));
    // OP_RETURN makes a script unspendable only as its first opcode; here another opcode precedes
    // it.
    EXPECT_FALSE(is_unspendable(bitcoin::Script{0x51, 0x6a}));
    // The size limit is inclusive: 10,000 bytes can still be spent, 10,001 cannot.
    EXPECT_TRUE(is_unspendable(bitcoin::Script(Bytes(10'001, 0x51))));
    EXPECT_FALSE(is_unspendable(bitcoin::Script(Bytes(10'000, 0x51))));
}

// A hand-built block at height 3 over an accumulator holding three earlier outputs:
//   coinbase: a payment and an OP_RETURN
//   tx X spends o1 and o3, pays x0 and x1
//   tx Y spends X:1 (same block) and o2, pays y0 (empty script) and y1 (10,001 bytes)
class UpdateAcc : public ::testing::Test {
protected:
    void SetUp() override {
        block_hashes_ = {{1, filled(0xa1)}, {2, filled(0xa2)}};
        const bitcoin::uint256 t1 = filled(0x71), t2 = filled(0x72);
        o1_ = {t1, 0};
        o2_ = {t2, 0};
        o3_ = {t2, 1};
        spent_[o1_] = {bitcoin::TxOut{50 * bitcoin::kCoin, bitcoin::Script{0x51}}, true, 1, 1000};
        spent_[o2_] = {bitcoin::TxOut{20'000, bitcoin::Script{0x00, 0x01, 0x02}}, false, 2, 2000};
        spent_[o3_] = {bitcoin::TxOut{30'000, bitcoin::Script{0x52}}, false, 2, 2000};
        for (const auto& op : {o1_, o2_, o3_}) {
            const auto& u = spent_.at(op);
            // A leaf commits to the hash of the block that created the output, so block_hashes_
            // and spent_ must be filled before this loop.
            leaf_[op] = BitcoinNodeHash(get_leaf_hashes(op.txid, u.is_coinbase, op.vout, u.txout, u.creation_height,
                                                        block_hashes_.at(u.creation_height)));
        }
        // This order fixes the leaf positions, and the Stump and the forest must both be given it.
        const std::vector<BitcoinNodeHash> earlier = {leaf_[o1_], leaf_[o2_], leaf_[o3_]};
        acc_ = *Stump{}.modify(earlier, {}, {});
        forest_.add(earlier);

        bitcoin::Transaction coinbase;
        coinbase.inputs.resize(1);
        coinbase.inputs[0].prevout = {bitcoin::uint256{}, bitcoin::OutPoint::kNullIndex};
        coinbase.inputs[0].script_sig = bitcoin::Script{0x01, 0x03};
        coinbase.outputs = {{50 * bitcoin::kCoin, bitcoin::Script{0x51, 0x51}}, {0, bitcoin::Script{0x6a, 0x01, 0x00}}};
        bitcoin::Transaction x;
        x.inputs.resize(2);
        x.inputs[0].prevout = o1_;
        x.inputs[1].prevout = o3_;
        x.outputs = {{1000, bitcoin::Script{0x53}}, {2000, bitcoin::Script{0x54}}};
        bitcoin::Transaction y;
        y.inputs.resize(2);
        // Y refers to X by txid, so X must be complete before this line; a later change to X would
        // break the link.
        y.inputs[0].prevout = {x.txid(), 1};
        y.inputs[1].prevout = o2_;
        // The empty script is still spendable and gets a leaf, while the second is one byte over
        // the limit and gets none.
        y.outputs = {{500, bitcoin::Script{}}, {600, bitcoin::Script(Bytes(10'001, 0x51))}};
        block_.header.prev_blockhash = filled(0xa2);
        block_.header.time = 3000;
        block_.txdata = {coinbase, x, y};
    }

    // The returned function captures this, so it must not outlive the fixture. An unknown height
    // yields nullopt.
    BlockHashAtHeight lookup() const {
        return [this](std::uint32_t h) -> std::optional<bitcoin::uint256> {
            auto it = block_hashes_.find(h);
            return it == block_hashes_.end() ? std::nullopt : std::optional(it->second);
        };
    }

    // Leaves the block adds, in output order: the coinbase payment, x0 and y0.
    std::vector<BitcoinNodeHash> expected_additions() const {
        // New leaves commit to this block's own hash, so the block must not change between this
        // call and update_acc.
        const auto bh = block_.hash();
        const auto& txs = block_.txdata;
        return {BitcoinNodeHash(get_leaf_hashes(txs[0].txid(), true, 0, txs[0].outputs[0], 3, bh)),
                BitcoinNodeHash(get_leaf_hashes(txs[1].txid(), false, 0, txs[1].outputs[0], 3, bh)),
                BitcoinNodeHash(get_leaf_hashes(txs[2].txid(), false, 0, txs[2].outputs[0], 3, bh))};
    }

    std::map<std::uint32_t, bitcoin::uint256> block_hashes_;
    bitcoin::OutPoint o1_, o2_, o3_;
    SpentUtxos spent_;
    std::map<bitcoin::OutPoint, BitcoinNodeHash> leaf_;
    Stump acc_;
    // Holds the leaves needed to build proofs, which the Stump cannot do because it keeps only
    // roots and a leaf count.
    testing::ReferenceForest forest_;
    bitcoin::Block block_;
};

TEST_F(UpdateAcc, MatchesModifyAndTheReferenceForest) {
    // Deletions in block input order, skipping X:1 which the same block created.
    const std::vector<BitcoinNodeHash> deletions = {leaf_[o1_], leaf_[o3_], leaf_[o2_]};
    // The proof is made before the forest changes, since it must match the roots that acc_ still
    // has.
    const auto proof = forest_.prove(deletions);
    const auto additions = expected_additions();

    auto updated = update_acc(acc_, block_, 3, proof, spent_, lookup());
    ASSERT_TRUE(updated) << updated.error().to_string();
    EXPECT_EQ(*updated, *acc_.modify(additions, deletions, proof));

    forest_.remove(deletions);
    forest_.add(additions);
    EXPECT_EQ(updated->roots, forest_.roots());
    // The count covers leaves ever added: three earlier plus three new. The three deletions do not
    // lower it.
    EXPECT_EQ(updated->leaves, 6u);
}

TEST_F(UpdateAcc, ProofOrderMustFollowTheInputs) {
    // The same three leaves with a valid proof, but o2 comes first, while the block's inputs give
    // o1, o3, o2. The targets then pair with the wrong hashes.
    const std::vector<BitcoinNodeHash> other_order = {leaf_[o2_], leaf_[o1_], leaf_[o3_]};
    auto r = update_acc(acc_, block_, 3, forest_.prove(other_order), spent_, lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BlockchainError::Kind::AccumulatorError);
}

TEST_F(UpdateAcc, SpentOutputsMustBeKnown) {
    const std::vector<BitcoinNodeHash> deletions = {leaf_[o1_], leaf_[o3_], leaf_[o2_]};
    const auto proof = forest_.prove(deletions);

    auto missing = spent_;
    missing.erase(o3_);
    auto r = update_acc(acc_, block_, 3, proof, missing, lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BlockchainError(BlockValidationErrors::utxo_not_found(o3_)));

    // A spent output that claims other data than the leaf holds cannot be deleted.
    auto lying = spent_;
    // Raising the amount from 30,000 to 30,001 changes the computed leaf hash, so it no longer
    // matches the proof.
    lying[o3_].txout.value += 1;
    auto wrong = update_acc(acc_, block_, 3, proof, lying, lookup());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), BlockchainError::Kind::AccumulatorError);

    // Without the creating block's hash no leaf hash can be computed, so the lookup's nullopt must
    // surface as its own error kind.
    auto no_block = update_acc(acc_, block_, 3, proof, spent_,
                               [](std::uint32_t) -> std::optional<bitcoin::uint256> { return std::nullopt; });
    ASSERT_FALSE(no_block);
    EXPECT_EQ(no_block.error().kind(), BlockchainError::Kind::BlockNotPresent);
}

TEST_F(UpdateAcc, TheOverwrittenCoinbaseLeavesCannotBeDeleted) {
    for (const auto& bip30 : kBip30UnspendableLeaves) {
        SCOPED_TRACE(BitcoinNodeHash(bip30).to_string());
        // The leaf is really in the accumulator and the proof of it is valid.
        const std::vector<BitcoinNodeHash> held = {BitcoinNodeHash(bip30)};
        const Stump acc = *acc_.modify(held, {}, {});
        // Works on a copy, so the leaf added for one pass is not present in the next.
        testing::ReferenceForest forest = forest_;
        forest.add(held);
        // Tries the leaf alone and then behind an ordinary one, so a check of the first deletion
        // only would not pass.
        for (const auto& deletions : {held, std::vector{leaf_[o1_], held[0]}}) {
            const auto proof = forest.prove(deletions);
            // Rules out a bad proof as the reason for the refusal that follows.
            ASSERT_TRUE(acc.verify(proof, deletions));
            // This overload takes the deletion hashes directly instead of deriving them from spent
            // outputs.
            const auto r = update_acc(acc, block_, 3, proof, deletions);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), BlockchainError(BlockValidationErrors(BlockValidationErrors::Kind::UnspendableUTXO)));
        }
        const std::vector<BitcoinNodeHash> ordinary = {leaf_[o1_]};
        // Merely holding such a leaf does no harm: the same accumulator still accepts the deletion
        // of an ordinary one.
        EXPECT_TRUE(update_acc(acc, block_, 3, forest.prove(ordinary), ordinary));
    }
}

TEST(InputOutpoints, IncludeTheCoinbaseNullOutpoint) {
    bitcoin::Transaction cb;
    cb.inputs.resize(1);
    cb.inputs[0].prevout = {bitcoin::uint256{}, bitcoin::OutPoint::kNullIndex};
    bitcoin::Transaction tx;
    tx.inputs.resize(1);
    tx.inputs[0].prevout = {filled(9), 2};
    const std::vector<bitcoin::Transaction> txs = {cb, tx};
    const auto set = get_input_outpoints(txs);
    // Two entries, one per input, show that the coinbase is not filtered out; callers that look up
    // real outputs must expect its null outpoint.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(cb.inputs[0].prevout));
    EXPECT_TRUE(set.contains(tx.inputs[0].prevout));
}

TEST(Bip30, OnlyTheTwoHistoricalBlocks) {
    bitcoin::Block b;
    // Height alone must not be enough: a default block at either of these heights is not reported
    // as unspendable.
    EXPECT_FALSE(is_bip30_unspendable(b, 91722));
    EXPECT_FALSE(is_bip30_unspendable(b, 91812));
    EXPECT_FALSE(is_bip30_unspendable(b, 5));
}

}  // namespace
}  // namespace tarvenix::chain
