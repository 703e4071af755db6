// Partial chains over the chain builder's blocks, and marking a chain as assumed.
#include "chain/pruned_utreexo/partial_chain.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "chain_builder/chain_builder.hpp"
#include "chain_state_support.hpp"

namespace tarvenix::chain {
namespace {

using testing::BuiltBlock;
using testing::ChainBuilder;
using testing::Coin;
using testing::KeyKind;
using test::TempDir;
using bitcoin::Block;
using bitcoin::Transaction;
using bitcoin::TxOut;
using BK = BlockValidationErrors::Kind;
using State = DiskBlockHeader::State;
constexpr auto kRegtest = bitcoin::Network::Regtest;

// The builder's chain: spends in every block once coinbases mature at 101.
constexpr std::uint32_t kTip = 130;
// Where the ranges of the failure tests start.
constexpr std::uint32_t kStart = 115;

// A bare OP_1 leaves true on the stack, so an output with this script is spent without a
// signature.
const bitcoin::Script kAnyone{bitcoin::OP_1};

// Reduces the builder's full forest to its roots and leaf count, the pruned form that a chain's
// acc() is compared with.
accumulator::Stump forest_stump(const ChainBuilder& b) {
    return accumulator::Stump{b.tracker().forest().roots(), b.tracker().forest().leaves()};
}

// Signed spend of `coins` into one output anyone can spend.
Transaction pay_anyone(const std::vector<Coin>& coins, bitcoin::Amount value, std::uint32_t lock_time = 0) {
    // Nothing here compares `value` with the coins, so a caller can ask for more than the inputs
    // hold; one failure row does so on purpose.
    return ChainBuilder::signed_spend(coins, {TxOut{value, kAnyone}}, lock_time);
}

// A scratch store whose main chain holds headers given by the caller.
struct Chain {
    // Must stay declared before `state`: the store's path is taken from it, and members are
    // destroyed in reverse order, so the chain handle goes before the directory.
    TempDir dir;
    std::shared_ptr<ChainState> state = test::new_chain(test::chain_config(dir.store()), kRegtest);

    // A failed ASSERT returns from this function only; the calling test carries on with the
    // failure recorded.
    void accept(const bitcoin::BlockHeader& h) { ASSERT_TRUE(state->accept_header(h)) << h.hash().to_hex(); }
};

class PartialChainTest : public ::testing::Test {
protected:
    // Runs once for the suite, since mining the chain is shared work. Tests that need a different
    // block copy a builder and leave these objects as they are.
    static void SetUpTestSuite() {
        builder_ = new ChainBuilder;
        // One extra slot makes the index equal the height. Slot 0 keeps default values, so
        // stumps_[0] is the empty accumulator that a range starting at the genesis block needs.
        blocks_.resize(kTip + 1);
        stumps_.resize(kTip + 1);
        for (std::uint32_t h = 1; h <= kTip; ++h) {
            std::vector<Transaction> txs;
            // Tries for one coin per key kind. While no coin is available take_coins gives an
            // empty list, and the block is mined with fewer spends or none.
            for (const KeyKind kind : {KeyKind::P2PKH, KeyKind::P2WPKH, KeyKind::P2TR})
                if (auto coins = builder_->take_coins(1); !coins.empty())
                    txs.push_back(builder_->spend(coins, 2, 1000, kind));
            blocks_[h] = builder_->mine(std::move(txs));
            // Read after mining, so stumps_[h] already includes block h and is the right start for
            // a range whose first block is h + 1.
            stumps_[h] = forest_stump(*builder_);
            if (h == kStart) at_start_ = new ChainBuilder(*builder_);
        }
        // Only headers go in, never a connected block; the ranges take their bodies from blocks_.
        main_ = new Chain;
        for (std::uint32_t h = 1; h <= kTip; ++h) main_->accept(blocks_[h].block.header);
    }
    // Clearing the vectors matters if the suite is set up again in the same process, because
    // resize would keep the old elements.
    static void TearDownTestSuite() {
        delete main_;
        delete at_start_;
        delete builder_;
        blocks_.clear();
        stumps_.clear();
    }

    // Pairs the initial height with the accumulator after that same height. It is meant for ranges
    // that exist, as the result is unwrapped; tests of refused ranges call get_partial_chain
    // themselves.
    static PartialChainState range(std::uint32_t initial, std::uint32_t final_height) {
        auto p = main_->state->get_partial_chain(initial, final_height, stumps_[initial]);
        EXPECT_TRUE(p) << p.error().to_string();
        return std::move(*p);
    }

    static Result<ConnectedBlock, BlockchainError> connect(PartialChainState& p, const BuiltBlock& b) {
        return p.connect_block(b.block, b.proof, b.spent);
    }

    static inline ChainBuilder* builder_ = nullptr;
    static inline ChainBuilder* at_start_ = nullptr;  // the builder after block kStart
    static inline Chain* main_ = nullptr;
    static inline std::vector<BuiltBlock> blocks_;         // by height
    static inline std::vector<accumulator::Stump> stumps_;  // accumulator after each height
};

TEST_F(PartialChainTest, ARangeValidatesFromItsStartAccumulator) {
    // Covers the empty accumulator at 0, the last height before spends begin at 100, and a start
    // among blocks that spend.
    for (const std::uint32_t start : {0u, 100u, kStart}) {
        SCOPED_TRACE(start);
        PartialChainState p = range(start, kTip);
        // The best block is the end of the range from the outset, before any block has been
        // connected; progress shows in the validation index.
        EXPECT_EQ(p.get_best_block(), std::pair(kTip, blocks_[kTip].block.hash()));
        for (std::uint32_t h = start + 1; h <= kTip; ++h) {
            auto r = connect(p, blocks_[h]);
            ASSERT_TRUE(r) << "height " << h << ": " << r.error().to_string();
            EXPECT_EQ(r->height, h);
            EXPECT_EQ(*p.get_validation_index(), h);
        }
        EXPECT_EQ(p.acc(), stumps_[kTip]);
        EXPECT_TRUE(p.is_valid());
        // The range is complete: nothing follows its last block.
        auto beyond = connect(p, blocks_[kTip]);
        // Reapplying a block partway through a range is reported as extending an orphan chain, but
        // once the range is complete the error is BlockNotPresent.
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().kind(), BlockchainError::Kind::BlockNotPresent);
    }
}

TEST_F(PartialChainTest, CopiesTheMainChainsHeaders) {
    PartialChainState p = range(0, 100);
    EXPECT_EQ(p.get_best_block(), std::pair(100u, blocks_[100].block.hash()));
    EXPECT_EQ(*p.get_validation_index(), 0u);
    EXPECT_EQ(*p.get_block_hash(0), main_->state->chain_params().genesis.hash());
    EXPECT_EQ(*p.get_block_hash(57), blocks_[57].block.hash());
    // The main chain does have block 101; the range ends at 100 inclusive and answers for its own
    // heights only.
    EXPECT_EQ(p.get_block_hash(101).error().kind(), BlockchainError::Kind::BlockNotPresent);
    EXPECT_EQ(p.chain_params().network, kRegtest);

    // Median time past looks at up to eleven headers, so heights 10 to 12 straddle the change from
    // a short window to a full one.
    for (const std::uint32_t h : {0u, 1u, 5u, 10u, 11u, 12u, 100u})
        EXPECT_EQ(*p.get_mtp_by_height(h), *main_->state->get_mtp_by_height(h)) << h;
    EXPECT_EQ(p.get_mtp_by_height(101).error().kind(), BlockchainError::Kind::BlockNotPresent);

    // Beyond the main chain, or the wrong way round: no partial chain, and no process end.
    EXPECT_EQ(main_->state->get_partial_chain(0, kTip + 1, {}).error().kind(), BlockchainError::Kind::BlockNotPresent);
    // Adding one to this height wraps to 0 in 32 bits, so a length computed that way would be
    // wrong. The expected answer is the same as for a height just past the tip.
    EXPECT_EQ(main_->state->get_partial_chain(0, 0xffffffff, {}).error().kind(),
              BlockchainError::Kind::BlockNotPresent);
    // Both heights exist here, so the reversed order alone is refused, with a kind of its own.
    EXPECT_EQ(main_->state->get_partial_chain(11, 10, {}).error().kind(), BlockchainError::Kind::BadValidationIndex);
}

TEST_F(PartialChainTest, LocatorStopsBeforeTheGenesisBlock) {
    // Ten steps of one, then steps that double until the next would reach 0 or below. From 20:
    // down to 10, then 8 and 4, and 4 - 8 stops it. From 100: down to 90, then 88, 84, 76, 60 and
    // 28, and 28 - 64 stops it.
    const struct {
        std::uint32_t current;
        std::vector<std::uint32_t> heights;
    } rows[] = {
        {0, {}},
        {1, {1}},
        {5, {5, 4, 3, 2, 1}},
        {20, {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 8, 4}},
        {100, {100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 88, 84, 76, 60, 28}},
    };
    for (const auto& row : rows) {
        std::vector<bitcoin::uint256> want;
        for (const std::uint32_t h : row.heights) want.push_back(blocks_[h].block.hash());
        // The locator starts at the validated height, which in a fresh range is its initial
        // height, and not at the best block kTip.
        EXPECT_EQ(range(row.current, kTip).get_block_locator(), want) << row.current;
    }
}

// Each block breaks one rule of its own; the assumed chain holds it at kStart + 1.
TEST_F(PartialChainTest, AnInvalidBlockIsRecordedAsTheRangesFailure) {
    // Each `make` gets its own builder standing after kStart and returns the block for height 116,
    // so a row may take coins freely.
    const struct {
        const char* name;
        std::function<Block(ChainBuilder&)> make;
        BlockchainError::Kind kind;
        BK validation;  // of BlockValidation, or of the TransactionError
    } rows[] = {
        {"coinbase claims one satoshi too many",
         [](ChainBuilder& b) {
             // The expected rule is the coinbase value, so the header has to commit to the altered
             // coinbase; otherwise the row would end in BadMerkleRoot.
             return b.assemble_altered({b.spend(b.take_coins(1), 1, 700, KeyKind::P2WPKH)}, [](Block& blk) {
                 blk.txdata[0].outputs[0].value += 1;
             });
         },
         BlockchainError::Kind::BlockValidation, BK::BadCoinbaseOutValue},
        {"spends more than its inputs",
         [](ChainBuilder& b) {
             const auto coins = b.take_coins(1);
             return b.assemble({pay_anyone(coins, coins[0].txout.value + 1)});
         },
         BlockchainError::Kind::TransactionError, BK::NotEnoughMoney},
        {"double spend of an output of the block",
         [](ChainBuilder& b) {
             // The two children ask for 90,000 of the 100,000 together, so amounts are not what
             // fails: the second finds the output already spent.
             const Transaction fund = pay_anyone(b.take_coins(1), 100'000);
             const bitcoin::OutPoint op{fund.txid(), 0};
             return b.assemble({fund, b.spend_anyone({op}, 50'000), b.spend_anyone({op}, 40'000)});
         },
         BlockchainError::Kind::TransactionError, BK::UtxoNotFound},
        {"an outpoint spent by two transactions",
         [](ChainBuilder& b) {
             // Unlike the row above, the coin was created before this block. The differing values
             // give the two transactions different ids.
             const auto coins = b.take_coins(1);
             return b.assemble({pay_anyone(coins, 1000), pay_anyone(coins, 2000)});
         },
         BlockchainError::Kind::TransactionError, BK::UtxoNotFound},
        {"a spend of no output",
         [](ChainBuilder& b) {
             // A zero txid with the null index is how a coinbase input is written, and no other
             // transaction may use it.
             Transaction tx = b.spend_anyone({bitcoin::OutPoint{{}, bitcoin::OutPoint::kNullIndex}}, 1);
             // Two one-byte opcodes meet the minimum length of a coinbase script, so script length
             // is not the rule at issue.
             tx.inputs[0].script_sig = bitcoin::Script{bitcoin::OP_1, bitcoin::OP_1};
             return b.assemble({tx});
         },
         BlockchainError::Kind::TransactionError, BK::NullPrevOut},
        {"immature coinbase spend",
         [](ChainBuilder& b) {
             // Spent at height 116, this coinbase is 96 blocks deep, short of the 100 that
             // maturity requires.
             const Coin young = ChainBuilder::coinbase_coin(blocks_[20].block, 20);
             return b.assemble({pay_anyone({young}, young.txout.value - 1000)});
         },
         BlockchainError::Kind::TransactionError, BK::CoinbaseNotMatured},
        {"non-final transaction",
         [](ChainBuilder& b) {
             const auto coins = b.take_coins(1);
             // A height lock must be below the block's height. 116 < 116 is false, so block 117
             // would be the first to accept this transaction.
             return b.assemble({pay_anyone(coins, 1000, kStart + 1)});
         },
         BlockchainError::Kind::BlockValidation, BK::NonFinalTransaction},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChainBuilder b = *at_start_;
        const BuiltBlock bad = b.apply(row.make(b));
        const BuiltBlock next = b.mine();
        // A new chain per row accepts the bad block's header, because the broken rule lies in the
        // body and shows only when the block is connected.
        Chain assumed;
        for (std::uint32_t h = 1; h <= kStart; ++h) assumed.accept(blocks_[h].block.header);
        assumed.accept(bad.block.header);
        assumed.accept(next.block.header);

        // Starts two blocks early, at 113, so that the failure at 116 comes after real progress
        // and must leave that progress intact.
        auto p = assumed.state->get_partial_chain(kStart - 2, kStart + 2, stumps_[kStart - 2]);
        ASSERT_TRUE(p);
        ASSERT_TRUE(connect(*p, blocks_[kStart - 1]));
        ASSERT_TRUE(connect(*p, blocks_[kStart]));
        const auto r = connect(*p, bad);
        ASSERT_FALSE(r);
        test::expect_rule(r.error(), row.kind, row.validation);
        EXPECT_FALSE(p->is_valid());
        EXPECT_EQ(p->error(), r.error());
        // Index and accumulator both stay at the last good block; a failing block must not leave a
        // partial update behind.
        EXPECT_EQ(*p->get_validation_index(), kStart);
        EXPECT_EQ(p->acc(), stumps_[kStart]);
        // The invalid block stays in place: what follows it cannot be applied.
        EXPECT_FALSE(connect(*p, next));
        // The later refusal must not replace the first error, which names the real cause.
        EXPECT_EQ(p->error(), r.error());
    }
}

// Calls that say nothing about the range's own block return an error and record nothing;
// the right block is still taken afterwards.
TEST_F(PartialChainTest, AWrongCallIsAnErrorAndRecordsNothing) {
    const BuiltBlock& good = blocks_[kStart + 1];
    // Holds only a coinbase, while the shared block at this height also has spends, so the two
    // differ on the same parent.
    BuiltBlock other = ChainBuilder(*at_start_).mine({});
    ASSERT_NE(other.block.hash(), good.block.hash());
    BuiltBlock bad_proof = good;
    ASSERT_FALSE(bad_proof.proof.hashes.empty());
    auto bytes = bad_proof.proof.hashes[0].bytes();
    // One flipped bit keeps the proof's shape and makes only its content wrong.
    bytes[0] ^= 1;
    bad_proof.proof.hashes[0] = accumulator::BitcoinNodeHash(bytes);
    BuiltBlock missing_spent = good;
    ASSERT_FALSE(missing_spent.spent.empty());
    missing_spent.spent.erase(missing_spent.spent.begin());
    BuiltBlock altered_body = good;
    // Lowering the output keeps the amounts within the inputs; the changed txid no longer matches
    // the header's Merkle root.
    altered_body.block.txdata[1].outputs[0].value -= 1;

    // The parent is what separates the first three rows: blocks 117 and 115 do not build on 115,
    // whereas `other` does but is not the block the range holds at 116.
    const struct {
        const char* name;
        const BuiltBlock& call;
        BlockchainError::Kind kind;
        std::optional<BK> validation;
    } rows[] = {
        {"the block two above", blocks_[kStart + 2], BlockchainError::Kind::BlockValidation,
         BK::BlockExtendsAnOrphanChain},
        {"the block already applied", blocks_[kStart], BlockchainError::Kind::BlockValidation,
         BK::BlockExtendsAnOrphanChain},
        {"another block on the same parent", other, BlockchainError::Kind::BlockNotPresent, std::nullopt},
        {"a body its header does not commit to", altered_body, BlockchainError::Kind::BlockValidation,
         BK::BadMerkleRoot},
        {"a proof with a wrong hash", bad_proof, BlockchainError::Kind::InvalidUtreexoProof, std::nullopt},
        {"a spent output missing from the map", missing_spent, BlockchainError::Kind::InvalidUtreexoProof,
         std::nullopt},
    };
    // One range serves all rows, so anything a refused call left behind would show in the rows
    // after it and in the good block at the end.
    PartialChainState p = range(kStart, kTip);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = connect(p, row.call);
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), row.kind) << r.error().to_string();
        // Only rows that name a rule carry a validation error to look into.
        if (row.validation) {
            EXPECT_EQ(r.error().validation().kind(), *row.validation);
        }
        EXPECT_TRUE(p.is_valid());
        EXPECT_EQ(*p.get_validation_index(), kStart);
        EXPECT_EQ(p.acc(), stumps_[kStart]);
    }
    EXPECT_FALSE(p.invalidate_block(good.block.hash()));
    EXPECT_TRUE(p.is_valid());
    ASSERT_TRUE(connect(p, good));
    EXPECT_EQ(p.acc(), stumps_[kStart + 1]);
}

TEST_F(PartialChainTest, MarkingAnAssumedChain) {
    constexpr std::uint32_t kAssumed = 110;
    Chain c;
    for (std::uint32_t h = 1; h <= 120; ++h) c.accept(blocks_[h].block.header);
    // Kept to show at the end that marking moves the validated height but not the best header
    // chain.
    const BestChain before = c.state->best_chain();

    // Unknown and side-chain blocks: nothing changes.
    EXPECT_EQ(c.state->mark_chain_as_assumed(stumps_[kAssumed], bitcoin::uint256{}).error().kind(),
              BlockchainError::Kind::BlockNotPresent);
    ChainBuilder side = *at_start_;
    side.set_spacing(601);
    const BuiltBlock fork = side.mine();
    c.accept(fork.block.header);
    // The fork ends at 116 while the main chain reaches 120, so its header is stored without
    // becoming part of the best chain.
    ASSERT_EQ(c.state->get_disk_block_header(fork.block.hash())->state(), State::InFork);
    // A known block off the main chain gives a successful result holding false; an unknown hash
    // gives an error.
    EXPECT_FALSE(*c.state->mark_chain_as_assumed(stumps_[kStart + 1], fork.block.hash()));
    EXPECT_EQ(*c.state->get_validation_index(), 0u);
    EXPECT_EQ(c.state->acc(), accumulator::Stump{});
    EXPECT_EQ(c.state->get_header_by_height(5)->state(), State::HeadersOnly);

    ASSERT_TRUE(*c.state->mark_chain_as_assumed(stumps_[kAssumed], blocks_[kAssumed].block.hash()));
    EXPECT_EQ(c.state->get_header_by_height(0)->state(), State::FullyValid);
    for (std::uint32_t h = 1; h < kAssumed; ++h)
        ASSERT_EQ(c.state->get_header_by_height(h)->state(), State::AssumedValid) << h;
    // The assumed block itself becomes FullyValid, and only the blocks between it and the genesis
    // block are AssumedValid.
    EXPECT_EQ(c.state->get_header_by_height(kAssumed)->state(), State::FullyValid);
    EXPECT_EQ(c.state->get_header_by_height(kAssumed + 1)->state(), State::HeadersOnly);
    EXPECT_EQ(*c.state->get_validation_index(), kAssumed);
    EXPECT_EQ(c.state->acc(), stumps_[kAssumed]);
    EXPECT_EQ(*c.state->get_roots_for_block(kAssumed), stumps_[kAssumed]);
    EXPECT_EQ(c.state->get_best_block(), std::pair(before.depth, before.best_block));

    // Assumed blocks are not connected again; validation goes on above the assumed block.
    const auto old = c.state->connect_block(blocks_[50].block, blocks_[50].proof, blocks_[50].spent);
    // Block 50 builds on 49, but the validated tip is now 110, so it is refused as not extending
    // the chain.
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().validation().kind(), BK::BlockExtendsAnOrphanChain);
    const BuiltBlock& above = blocks_[kAssumed + 1];
    ASSERT_TRUE(c.state->connect_block(above.block, above.proof, above.spent));
    EXPECT_EQ(c.state->acc(), stumps_[kAssumed + 1]);

    // Reopened without a flush since that block: the chain is rebuilt from the header records,
    // and the assumed run below the assumed block does not break it.
    const auto config = test::chain_config(c.dir.store());
    // Lets go of the chain before its store is opened again; `c` stays in scope, so the directory
    // is still there.
    c.state.reset();
    auto reopened = test::load_chain(config, kRegtest);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(*reopened->get_validation_index(), kAssumed + 1);
    EXPECT_EQ(reopened->acc(), stumps_[kAssumed + 1]);
    EXPECT_EQ(reopened->get_header_by_height(kAssumed - 1)->state(), State::AssumedValid);

    // The back-fill's range: from the genesis block to the assumed block, whose accumulator
    // its blocks must reproduce.
    auto p = reopened->get_partial_chain(0, kAssumed, {});
    ASSERT_TRUE(p);
    for (std::uint32_t h = 1; h <= kAssumed; ++h) ASSERT_TRUE(connect(*p, blocks_[h])) << h;
    // Ties the two ends together: replaying 1 to 110 from an empty accumulator must give the roots
    // that were stored on trust when the chain was marked.
    EXPECT_EQ(p->acc(), *reopened->get_roots_for_block(kAssumed));
}

}  // namespace
}  // namespace tarvenix::chain
