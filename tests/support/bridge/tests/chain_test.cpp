/*
 * Tests generated chains from a node's side: accumulator proofs, compact leaf data, proof of work,
 * scripts, forks, header lists and wallet payments are checked against values recomputed from the
 * blocks or against the chain's own records. follow_accumulator and verify_blocks walk a chain
 * from height 1 and report mismatches as they go; the tests that use them then judge what they
 * return. Some tests also require minimum counts, so that a chain lacking the interesting cases
 * fails instead of passing unnoticed.
 */
#include "bridge/chain.hpp"

#include <map>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "accumulator/stump.hpp"
#include "bitcoin/merkle.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "script/interpreter.hpp"
#include "script/sighash.hpp"

#include "test_chain.hpp"

namespace tarvenix::bridge {
namespace {

using Kind = chain::SpkType::Kind;

const Chain& workload_chain() { return *testing::test_chain(7, 5, 400); }

// Applies every block's proof and additions to a Stump, checking it against the bridge's
// accumulator at each height; returns the script types of the spent outputs.
std::set<Kind> follow_accumulator(const Chain& chain) {
    accumulator::Stump acc;
    std::set<Kind> kinds;
    // The Stump starts empty and first meets the records at height 1, so genesis must contribute
    // no leaves for the counts to agree.
    for (std::uint32_t h = 1; h <= chain.height(); ++h) {
        const BlockRecord& r = chain.at(h);
        EXPECT_EQ(r.deleted.size(), r.proof.targets.size()) << h;
        EXPECT_EQ(r.leaf_data.size(), r.proof.targets.size()) << h;
        // The proof is made against the accumulator as it stood after the previous block, so it is
        // verified before modify() moves acc forward.
        EXPECT_TRUE(acc.verify(r.proof, r.deleted)) << h;
        auto next = acc.modify(added_leaves(r), r.deleted, r.proof);
        // Without a next state the later heights cannot be checked, so the walk ends. ADD_FAILURE
        // is used because a fatal ASSERT needs a function returning void.
        if (!next) {
            ADD_FAILURE() << "modify at " << h;
            return kinds;
        }
        acc = std::move(*next);
        EXPECT_EQ(acc.leaves, r.leaves) << h;
        EXPECT_EQ(acc.roots, r.roots) << h;
        for (const auto& leaf : r.leaf_data) kinds.insert(leaf.spk_ty.kind);
    }
    return kinds;
}

TEST(BridgeChain, NodeAccumulatorFollowsTheBridgeProofsAtEveryHeight) {
    const Chain& chain = workload_chain();
    std::size_t deletions = 0;
    for (const BlockRecord& r : chain.blocks()) deletions += r.deleted.size();
    EXPECT_GT(deletions, 500u);
    // Every script type travels: key hashes, script hashes and the rest (taproot, bare).
    EXPECT_EQ(follow_accumulator(chain).size(), 5u);
}

TEST(BridgeChain, CompactLeafDataRebuildsTheDeletedLeaves) {
    const Chain& chain = workload_chain();
    std::size_t same_block_spends = 0;
    std::size_t coinbase_spends = 0;
    for (const BlockRecord& r : chain.blocks()) {
        std::set<bitcoin::uint256> here;
        // k indexes leaf_data and deleted, which have no entry for an output created and spent in
        // the same block. With inputs A (older), B (same block) and C (older), A uses entry 0, B
        // is skipped, C uses entry 1, and k ends at 2, the size of leaf_data.
        std::size_t k = 0;
        for (const auto& tx : r.block.txdata) {
            if (!tx.is_coinbase())
                for (const auto& in : tx.inputs) {
                    if (here.contains(in.prevout.txid)) {
                        ++same_block_spends;
                        continue;
                    }
                    ASSERT_LT(k, r.leaf_data.size());
                    const auto& leaf = r.leaf_data[k];
                    // The compact form gives the height at which the output was created; the block
                    // hash needed for the leaf comes from the chain.
                    const auto rebuilt = chain::reconstruct_leaf_data(leaf, in, chain.at(leaf.creation_height()).hash);
                    ASSERT_TRUE(rebuilt) << r.height;
                    // Coinbase outputs are spent only once mature.
                    if (leaf.header_code & 1) {
                        // The low bit of header_code marks a coinbase output. One created at
                        // height 1 can be spent from height 101 on.
                        EXPECT_GE(r.height - leaf.creation_height(), 100u) << r.height;
                        ++coinbase_spends;
                    }
                    EXPECT_EQ(Hash(rebuilt->leaf_hash()), r.deleted[k]) << r.height << " input " << k;
                    ++k;
                }
            // Added only after the inputs are handled, so the set holds just the transactions that
            // come earlier in the block.
            here.insert(tx.txid());
        }
        EXPECT_EQ(k, r.leaf_data.size());
    }
    EXPECT_GT(same_block_spends, 0u);
    EXPECT_GT(coinbase_spends, 0u);
}

// Checks each block's proof of work, links, merkle root and BIP34 height and every input's
// script; returns the number of inputs per height.
std::vector<std::size_t> verify_blocks(const Chain& chain) {
    const std::uint32_t flags = script::flags::kP2sh | script::flags::kStrictEnc | script::flags::kDerSig |
                                script::flags::kLowS | script::flags::kNullDummy | script::flags::kCleanStack |
                                script::flags::kCheckLockTimeVerify | script::flags::kCheckSequenceVerify |
                                script::flags::kWitness | script::flags::kNullFail |
                                script::flags::kWitnessPubkeyType | script::flags::kTaproot;
    // Indexed by height, with slot 0 staying 0 for genesis. The vector has its full size even on
    // the early return below, so callers can still index it.
    std::vector<std::size_t> inputs(chain.height() + 1);
    for (std::uint32_t h = 1; h <= chain.height(); ++h) {
        const auto& block = chain.at(h).block;
        EXPECT_TRUE(block.header.check_proof_of_work()) << h;
        EXPECT_EQ(block.header.prev_blockhash, chain.at(h - 1).hash);
        EXPECT_GT(block.header.time, chain.at(h - 1).block.header.time);
        EXPECT_EQ(block.header.merkle_root, bitcoin::block_merkle_root(block)) << h;
        // BIP34: the coinbase starts with its height.
        bitcoin::Script height_push;
        height_push.push_int(h);
        const auto& sig = block.txdata[0].inputs[0].script_sig.bytes();
        EXPECT_TRUE(std::equal(height_push.bytes().begin(), height_push.bytes().end(), sig.begin())) << h;
        // Starts at 1 because the coinbase has no previous output to look up and no script to
        // verify.
        for (std::size_t t = 1; t < block.txdata.size(); ++t) {
            const auto& tx = block.txdata[t];
            // All spent outputs are gathered before any script runs, because a taproot signature
            // hash can commit to the amounts and scripts of every input, not just the one being
            // signed.
            std::vector<bitcoin::TxOut> spent;
            for (const auto& in : tx.inputs) {
                const auto* from = chain.transaction(in.prevout.txid);
                if (!from) {
                    ADD_FAILURE() << "height " << h << " spends an unknown transaction";
                    return inputs;
                }
                spent.push_back(from->outputs.at(in.prevout.vout));
            }
            const script::PrecomputedData data(tx, spent, true);
            for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
                const script::TransactionSignatureChecker checker(tx, i, spent[i].value, data);
                EXPECT_EQ(script::verify_script(tx.inputs[i].script_sig.span(), spent[i].script_pubkey.span(),
                                                tx.inputs[i].witness, flags, checker),
                          script::ScriptError::Ok)
                    << "height " << h << " tx " << t << " input " << i;
                ++inputs[h];
            }
        }
    }
    return inputs;
}


TEST(BridgeChain, BlocksAreMinedAndEverySpendVerifies) {
    const auto inputs = verify_blocks(workload_chain());
    EXPECT_GT(std::accumulate(inputs.begin(), inputs.end(), std::size_t{0}), 100u);
}

TEST(BridgeChain, ManyInputBlocksSpendTheirCountOfKeyPathOutputs) {
    Chain chain(ChainOptions{9, 4, 40});
    chain.extend(112);
    const auto inputs = verify_blocks(chain);
    // The first mature coinbase fills the pool at 101; from then on each block spends 40
    // coins of it (and one more coinbase while the pool fills).
    for (std::uint32_t h = 1; h <= 101; ++h) EXPECT_LE(inputs[h], 1u) << h;
    for (std::uint32_t h = 102; h <= chain.height(); ++h) {
        EXPECT_GE(inputs[h], 40u) << h;
        EXPECT_LE(inputs[h], 41u) << h;
    }
    // The division gives the full transactions that 40 inputs would fill and the 1 stands for the
    // coinbase, so the block must hold at least one transaction beyond those.
    EXPECT_GT(chain.at(105).block.txdata.size(), 40u / kHeavyTxInputs + 1);
    const auto kinds = follow_accumulator(chain);
    EXPECT_TRUE(kinds.contains(Kind::WitnessV0PubKeyHash));
    EXPECT_TRUE(kinds.contains(Kind::Other));  // taproot
}

TEST(BridgeChain, ForksShareThePrefixAndThenDiverge) {
    Chain main(ChainOptions{3, 3});
    main.extend(30);
    main.extend_invalid();
    main.extend(5);
    // main ends at 36: 30 blocks, the invalid one at 31, and 5 more. The fork keeps 0 to 33 and
    // adds 34 to 37, so only 34 to 36 exist on both sides with different blocks.
    const Chain fork = main.fork(33, 4);
    ASSERT_EQ(fork.height(), 37u);
    for (std::uint32_t h = 0; h <= 33; ++h) EXPECT_EQ(fork.at(h).hash, main.at(h).hash) << h;
    for (std::uint32_t h = 34; h <= 36; ++h) EXPECT_NE(fork.at(h).hash, main.at(h).hash) << h;
    EXPECT_EQ(fork.at(34).block.header.prev_blockhash, main.at(33).hash);
    // A fork from the tip continues the same blocks.
    const Chain from_tip = main.fork(main.height(), 2);
    EXPECT_EQ(from_tip.at(main.height()).hash, main.tip().hash);
    EXPECT_EQ(from_tip.height(), main.height() + 2);
    // Two branches from one point differ from each other too.
    EXPECT_NE(main.fork(10, 1).tip().hash, main.fork(10, 1, 2).tip().hash);
}

TEST(BridgeChain, HeadersFollowTheLocatorRule) {
    Chain main(ChainOptions{5, 0});
    // 2100 blocks exceed the limit of 2000 headers, which therefore shows in the first two cases
    // below: they return 1 to 2000 and 71 to 2070. Hash 70 is listed before 60, so the order in
    // the locator decides.
    main.extend(2100);
    // The tip of this branch, at height 53, serves as a hash that main does not have.
    const Chain side = main.fork(50, 3);
    struct Case {
        const char* name;
        std::vector<bitcoin::uint256> locator;
        bitcoin::uint256 stop;
        std::uint32_t first;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"no known hash starts after genesis", {side.tip().hash}, {}, 1, 2000},
        {"first known hash wins", {side.tip().hash, main.at(70).hash, main.at(60).hash}, {}, 71, 2000},
        {"stop hash ends the list", {main.at(10).hash}, main.at(15).hash, 11, 5},
        {"near the tip", main.locator(2090), {}, 2091, 10},
        {"at the tip", {main.tip().hash}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto headers = main.headers_after(c.locator, c.stop);
        ASSERT_EQ(headers.size(), c.count) << c.name;
        if (c.count > 0) {
            EXPECT_EQ(headers.front().hash(), main.at(c.first).hash) << c.name;
        }
    }
    EXPECT_EQ(main.locator(2100).back(), main.at(0).hash);
}

// Script i is made from key number 500 + i, and its place in the vector is the index that
// Payment::script refers to. A count of 0 gives an empty wallet.
std::vector<bitcoin::Script> wallet_scripts(std::uint32_t count) {
    std::vector<bitcoin::Script> wallet;
    for (std::uint32_t i = 0; i < count; ++i)
        wallet.push_back(tarvenix::testing::ChainBuilder::script_for(tarvenix::testing::KeyKind::P2WPKH, 500 + i));
    return wallet;
}

// Late blocks spend coins that the regtest halvings have made small, and many scripts make
// late payments: no output may be negative and no transaction may pay out more than it spends.
TEST(BridgeChain, LateBlocksStayValid) {
    struct Case {
        std::uint32_t scripts;
        std::uint32_t blocks;
    };
    // The second case runs far past the first halvings: regtest halves every 150 blocks, so by
    // height 3150 the reward of 5,000,000,000 satoshi has been halved 21 times, to 2384.
    for (const Case test : {Case{1000, 800}, Case{0, 3200}}) {
        SCOPED_TRACE(test.scripts);
        Chain c(ChainOptions{1, 4}, wallet_scripts(test.scripts));
        c.extend(test.blocks);
        EXPECT_GE(c.payments().size(), std::min(test.scripts, 1000u));
        for (std::uint32_t h = 1; h <= c.height(); ++h) {
            const auto& txs = c.at(h).block.txdata;
            for (std::size_t t = 1; t < txs.size(); ++t) {
                bitcoin::Amount in = 0, out = 0;
                for (const auto& input : txs[t].inputs) {
                    const auto* from = c.transaction(input.prevout.txid);
                    ASSERT_NE(from, nullptr);
                    in += from->outputs.at(input.prevout.vout).value;
                }
                for (const auto& output : txs[t].outputs) {
                    // Each output is checked by itself, because a negative one would lower the sum
                    // and could hide an excess in the others.
                    ASSERT_GE(output.value, 0) << "height " << h << " tx " << t;
                    out += output.value;
                }
                ASSERT_LE(out, in) << "height " << h << " tx " << t;
            }
        }
    }
}

TEST(BridgeChain, PaysEachWalletScriptSeveralTimesOverSeveralBlocks) {
    const std::vector<bitcoin::Script> wallet = wallet_scripts(5);
    Chain c(ChainOptions{3, 4}, wallet);
    c.extend(110);
    ASSERT_EQ(c.payments().size(), wallet.size() * kPaymentsPerScript);
    std::map<std::uint32_t, std::set<std::uint32_t>> heights;
    for (const Payment& p : c.payments()) {
        const auto* tx = c.transaction(p.outpoint.txid);
        ASSERT_NE(tx, nullptr);
        ASSERT_EQ(c.height_of(c.at(p.height).hash), p.height);
        EXPECT_EQ(tx->outputs.at(p.outpoint.vout), (bitcoin::TxOut{p.value, wallet[p.script]}));
        heights[p.script].insert(p.height);
    }
    // A set counts a height once, so two payments in one block are not enough; a script that was
    // not paid gets an empty set and fails.
    for (std::uint32_t i = 0; i < wallet.size(); ++i) EXPECT_GE(heights[i].size(), 2u) << i;
    // Without scripts to pay, the chain is the one it always was.
    Chain plain(ChainOptions{3, 4});
    plain.extend(110);
    EXPECT_TRUE(plain.payments().empty());
    // Both chains have the same options and length, so the wallet is the only difference between
    // them.
    EXPECT_NE(plain.tip().hash, c.tip().hash);
}

}  // namespace
}  // namespace tarvenix::bridge
