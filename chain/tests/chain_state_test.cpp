/*
 * Drives a chain state through whole blocks: connecting, reorganizing, invalidating, flushing and
 * reopening. A chain builder mines the blocks together with their proofs and spent outputs, and
 * its full forest serves as the independent answer for the accumulator. Copies of the builder make
 * branches or remember an earlier height. A block's header has to be accepted before the block is
 * connected, and blocks connect in height order. The persistence tests end one chain, by scope or
 * by signal, and load another from the same files.
 */
#include "chain/pruned_utreexo/chain_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "chain_builder/chain_builder.hpp"
#include "chain_builder/failing_store.hpp"
#include "chain_state_support.hpp"
#include "rt/runtime.hpp"

namespace tarvenix::chain {
namespace {

using testing::BuiltBlock;
using testing::ChainBuilder;
using testing::KeyKind;
using test::TempDir;
using BK = BlockValidationErrors::Kind;
constexpr auto kRegtest = bitcoin::Network::Regtest;

// Notes each notification so that tests can check the order, the height and whether spent outputs
// came along.
class Recorder final : public common::BlockConsumer {
public:
    explicit Recorder(bool wants) : wants_(wants) {}
    bool wants_spent_utxos() const override { return wants_; }
    void on_block(const std::shared_ptr<const bitcoin::Block>& block, std::uint32_t height,
                  const common::SpentUtxos* spent) override {
        heights.push_back(height);
        hashes.push_back(block->hash());
        // -1 stands for a null pointer, which keeps "not supplied" apart from "supplied but
        // empty".
        spent_counts.push_back(spent ? static_cast<long>(spent->size()) : -1);
    }
    std::vector<std::uint32_t> heights;
    std::vector<bitcoin::uint256> hashes;
    std::vector<long> spent_counts;

private:
    bool wants_;
};

// The chain holds only roots and a leaf count; building the same from the builder's forest makes
// the two comparable.
accumulator::Stump forest_stump(const ChainBuilder& b) {
    return accumulator::Stump{b.tracker().forest().roots(), b.tracker().forest().leaves()};
}

// The normal path for one block, expected to succeed without a flush error. An ASSERT here ends
// only this helper, so the calling test runs on after a failure.
void accept_and_connect(ChainState& chain, const BuiltBlock& built) {
    ASSERT_TRUE(chain.accept_header(built.block.header)) << built.height;
    auto r = chain.connect_block(built.block, built.proof, built.spent);
    ASSERT_TRUE(r) << "height " << built.height << ": " << r.error().to_string();
    EXPECT_EQ(r->height, built.height);
    EXPECT_FALSE(r->flush_error);
}

// A block with spends of every key kind on the builder's tip.
BuiltBlock block_with_spends(ChainBuilder& b, std::size_t per_kind) {
    std::vector<bitcoin::Transaction> txs;
    for (const KeyKind kind : {KeyKind::P2PKH, KeyKind::P2WPKH, KeyKind::P2TR}) {
        // Early in a chain no coins are mature and none are returned, so the block then has only
        // its coinbase. Later it has up to three transactions, one for each key kind.
        auto coins = b.take_coins(per_kind);
        if (!coins.empty()) txs.push_back(b.spend(coins, 2, 1000, kind));
    }
    return b.mine(std::move(txs));
}

// Hands back the result unchecked and does not accept the header, for tests that expect a refusal
// or prepare the header themselves.
Result<ConnectedBlock, BlockchainError> connect(ChainState& chain, const BuiltBlock& built) {
    return chain.connect_block(built.block, built.proof, built.spent);
}

TEST(ChainStateTest, ConnectsThreeHundredBlocksWithSpends) {
    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), kRegtest);
    ASSERT_TRUE(chain);
    // Two subscribers with opposite wishes show that spent outputs are passed to each according to
    // its own answer.
    auto plain = std::make_shared<Recorder>(false);
    auto wanting = std::make_shared<Recorder>(true);
    chain->subscribe(plain);
    chain->subscribe(wanting);

    ChainBuilder b;
    std::size_t spends = 0;
    for (std::uint32_t h = 1; h <= 300; ++h) {
        // Every fourth block spends two coins per key kind, so transactions with several inputs
        // are covered too.
        const BuiltBlock built = block_with_spends(b, h % 4 == 0 ? 2 : 1);
        spends += built.spent.size();
        accept_and_connect(*chain, built);
        // Compared after each block, so a mismatch is reported at the height where it begins.
        ASSERT_EQ(chain->acc(), forest_stump(b)) << "height " << h;
    }
    // Makes sure the run really contained spends; the first hundred or so blocks have none because
    // coinbase outputs need 100 confirmations.
    EXPECT_GT(spends, 250u);
    EXPECT_EQ(chain->get_height(), 300u);
    EXPECT_EQ(*chain->get_validation_index(), 300u);
    ASSERT_EQ(plain->heights.size(), 300u);
    EXPECT_EQ(plain->heights.back(), 300u);
    EXPECT_EQ(plain->hashes.back(), b.tip_hash());
    EXPECT_EQ(plain->spent_counts.back(), -1);
    EXPECT_GE(wanting->spent_counts.back(), 1);
    EXPECT_EQ(chain->get_block_locator().back(), chain->chain_params().genesis.hash());
}

TEST(ChainStateTest, ChecksTheScriptsOfABlockOnTheRunnerItIsHanded) {
    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), kRegtest);
    ASSERT_TRUE(chain);
    rt::Runtime runtime(rt::RuntimeOptions{1, 4, "tvx-scripts"});
    std::vector<std::size_t> calls;  // the job count of each call
    // Notes the job count and passes the work on, so the scripts are still checked.
    chain->set_script_runner([&calls, run = runtime.parallel_for(4)](std::size_t count, const auto& job) {
        calls.push_back(count);
        run(count, job);
    });
    ChainBuilder b;
    // Coinbase-only blocks have no scripts to check, so the runner stays idle while enough coins
    // mature for the spends below.
    for (std::uint32_t h = 1; h <= 110; ++h) accept_and_connect(*chain, b.mine());
    EXPECT_TRUE(calls.empty());
    // One spending transaction is checked inline; three go to the runner.
    std::vector<bitcoin::Transaction> one{b.spend(b.take_coins(1), 2, 1000, KeyKind::P2TR)};
    accept_and_connect(*chain, b.mine(std::move(one)));
    EXPECT_TRUE(calls.empty());
    accept_and_connect(*chain, block_with_spends(b, 2));
    // Jobs are counted by transaction, not by input: three transactions with two coins each give a
    // single call with 3.
    EXPECT_EQ(calls, std::vector<std::size_t>{3});
    EXPECT_EQ(chain->acc(), forest_stump(b));
}

TEST(ChainStateTest, ConnectChecksTheHeaderState) {
    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), kRegtest);
    ChainBuilder b;
    const BuiltBlock first = b.mine();
    const BuiltBlock second = b.mine();
    // Neither header is known yet, so even a well-formed block is refused.
    EXPECT_EQ(connect(*chain, first).error().kind(), BlockchainError::Kind::BlockNotPresent);
    ASSERT_TRUE(chain->accept_header(first.block.header));
    ASSERT_TRUE(chain->accept_header(second.block.header));
    // The second header is accepted, but its parent block has not been connected, so the block
    // does not extend the validated tip.
    EXPECT_EQ(connect(*chain, second).error(), BlockchainError(BlockValidationErrors(BK::BlockDoesntExtendTip)));
    ASSERT_TRUE(connect(*chain, first));
    const auto acc = chain->acc();
    // Connecting the same block twice succeeds and leaves the accumulator alone; adding its leaves
    // again would change the roots.
    auto again = connect(*chain, first);
    ASSERT_TRUE(again);
    EXPECT_EQ(chain->acc(), acc);
    EXPECT_EQ(*chain->get_validation_index(), 1u);
    // Height follows the accepted headers (2), while the validation index follows the connected
    // blocks (1).
    EXPECT_EQ(chain->get_height(), 2u);
}

TEST(ChainStateTest, ReorgsToAHeavierBranch) {
    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), kRegtest);
    ChainBuilder b;
    // 110 blocks pass coinbase maturity, so the blocks on both branches contain spends and the
    // rollback has to restore spent leaves.
    for (int i = 0; i < 110; ++i) accept_and_connect(*chain, block_with_spends(b, 1));
    // Copied at height 110, which becomes the fork point; both builders can spend the same coins
    // from here on.
    ChainBuilder side = b;
    for (int i = 0; i < 3; ++i) accept_and_connect(*chain, block_with_spends(b, 1));
    const auto main_tip = b.tip_hash();

    side.set_spacing(601);  // distinct blocks from the main branch
    std::vector<BuiltBlock> branch;
    for (int i = 0; i < 4; ++i) branch.push_back(block_with_spends(side, 1));
    // These reach height 113, level with the main tip, and a tie must not reorg.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(chain->accept_header(branch[i].block.header));
        EXPECT_EQ(chain->get_best_block().second, main_tip) << "equal or less work never reorgs";
    }
    EXPECT_EQ(chain->best_chain().alternative_tips, std::vector<bitcoin::uint256>{branch[2].block.hash()});
    ASSERT_TRUE(chain->accept_header(branch[3].block.header));
    EXPECT_EQ(chain->get_best_block(), std::make_pair(114u, branch[3].block.hash()));
    // The heavier header alone triggers the reorg. Validation falls back to the fork point at 110
    // and waits there for the branch's blocks.
    EXPECT_EQ(*chain->get_validation_index(), 110u);
    EXPECT_EQ(chain->get_disk_block_header(main_tip)->state(), DiskBlockHeader::State::InFork);
    // Connects 111 to 114. The proofs fit only if the accumulator was rolled back to its state at
    // 110.
    for (const auto& built : branch) ASSERT_TRUE(connect(*chain, built)) << built.height;
    EXPECT_EQ(chain->acc(), forest_stump(side));
    // The height index must follow the new branch as well, not just the tip.
    EXPECT_EQ(*chain->get_block_hash(111), branch[0].block.hash());

    // Work is exact: the branch's tip has one block of work more than the old tip.
    const auto one = b.tip().work();
    EXPECT_EQ(*chain->get_work(branch[3].block.hash()), *chain->get_work(main_tip) + one);

    // The old tip ends a side chain now; invalidating it leaves the main chain alone.
    EXPECT_EQ(chain->best_chain().alternative_tips, std::vector<bitcoin::uint256>{main_tip});
    ASSERT_TRUE(chain->invalidate_block(main_tip));
    EXPECT_EQ(chain->get_disk_block_header(main_tip)->state(), DiskBlockHeader::State::InvalidChain);
    EXPECT_EQ(chain->get_best_block(), std::make_pair(114u, branch[3].block.hash()));
    // An invalid branch is no longer a candidate, so its tip leaves the list.
    EXPECT_TRUE(chain->best_chain().alternative_tips.empty());
}

TEST(ChainStateTest, InvalidateMovesValidationBackAndReconnects) {
    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), kRegtest);
    ChainBuilder b;
    for (int i = 0; i < 105; ++i) accept_and_connect(*chain, block_with_spends(b, 1));
    // Remembers the state at height 105, both as the expected result and as the base for
    // replacement blocks.
    ChainBuilder before = b;
    const BuiltBlock doomed = block_with_spends(b, 1);
    accept_and_connect(*chain, doomed);
    // Block 107 sits on the doomed 106, so invalidating 106 has to take it off the main chain as
    // well.
    accept_and_connect(*chain, block_with_spends(b, 1));

    ASSERT_TRUE(chain->invalidate_block(doomed.block.hash()));
    EXPECT_EQ(chain->get_best_block(), std::make_pair(105u, before.tip_hash()));
    EXPECT_EQ(*chain->get_validation_index(), 105u);
    // The accumulator must return to what it was at 105, undoing two blocks of additions and
    // deletions.
    EXPECT_EQ(chain->acc(), forest_stump(before));
    EXPECT_EQ(chain->get_block_hash(106).error().kind(), BlockchainError::Kind::BlockNotPresent);
    EXPECT_EQ(chain->get_disk_block_header(doomed.block.hash())->state(), DiskBlockHeader::State::InvalidChain);
    // A stored header is taken again without change; a child of the invalid chain is refused.
    EXPECT_TRUE(chain->accept_header(b.tip()));
    // The header itself is well formed; it is refused only because its parent belongs to the
    // invalid chain.
    const auto refused = chain->accept_header(b.mine().block.header);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BlockchainError(BlockValidationErrors(BK::BlockExtendsAnOrphanChain)));

    // A different spacing gives the replacements other hashes than the invalidated blocks, whose
    // headers are still stored as invalid.
    before.set_spacing(599);
    for (int i = 0; i < 3; ++i) accept_and_connect(*chain, block_with_spends(before, 1));
    EXPECT_EQ(chain->acc(), forest_stump(before));
    EXPECT_EQ(chain->get_height(), 108u);
}

TEST(ChainStateTest, InvalidateWithoutForkRoomChangesNothing) {
    TempDir dir;
    // The fork file has room for 2 records, but invalidating block 1 would move four headers out
    // of the main chain.
    auto chain = test::new_chain(test::chain_config(dir.store(), 2), kRegtest);
    ChainBuilder b;
    std::vector<BuiltBlock> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(b.mine());
    for (const auto& built : blocks) accept_and_connect(*chain, built);
    const BestChain best = chain->best_chain();
    const auto r = chain->invalidate_block(blocks[0].block.hash());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BlockchainError::Kind::Database);
    // The operation is all or nothing: the tip, the accumulated state in the best chain and the
    // block's own status stay as they were.
    EXPECT_EQ(chain->best_chain(), best);
    EXPECT_EQ(chain->get_disk_block_header(blocks[0].block.hash())->state(), DiskBlockHeader::State::FullyValid);
}

TEST(ChainStateTest, ReopensToTheSameStateAfterFlush) {
    TempDir dir;
    const auto config = test::chain_config(dir.store());
    ChainBuilder b;
    BestChain best;
    {
        auto chain = test::new_chain(config, kRegtest);
        for (int i = 0; i < 120; ++i) accept_and_connect(*chain, block_with_spends(b, 1));
        // A copy mines the extra header, so the original builder stays at 120 and still matches
        // the connected blocks.
        ChainBuilder ahead = b;
        ASSERT_TRUE(chain->accept_header(ahead.mine().block.header));  // a header without its block
        ASSERT_TRUE(chain->flush());
        best = chain->best_chain();
    }
    auto chain = test::load_chain(config, kRegtest);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->best_chain(), best);
    // The header at 121 survives without its block, so height and validation index must come back
    // as different values.
    EXPECT_EQ(chain->get_height(), 121u);
    EXPECT_EQ(*chain->get_validation_index(), 120u);
    EXPECT_EQ(chain->acc(), forest_stump(b));
}

TEST(ChainStateTest, ReopensAfterSigkillInMidSync) {
    TempDir dir;
    const auto config = test::chain_config(dir.store());
    ChainBuilder b;
    std::vector<BuiltBlock> blocks;
    // Built before the fork, so parent and child hold identical blocks. Entry i is height i + 1.
    for (int i = 0; i < 130; ++i) blocks.push_back(block_with_spends(b, 1));
    constexpr std::size_t kConnected = 125;
    ChainBuilder expected;
    // The child syncs during initial download, so nothing is flushed before it is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through exit codes 1 to 4, one for each step that can fail, instead of
    // gtest assertions. _exit skips the exit handlers and buffers inherited from the parent.
    if (child == 0) {
        auto store = FlatChainStore::open(config);
        if (!store) ::_exit(1);
        auto chain = ChainState::create(std::move(*store), test::options(kRegtest));
        if (!chain) ::_exit(2);
        // Accepts 130 headers but connects 125 blocks, so the kill falls in the middle of the
        // sync.
        for (const auto& built : blocks)
            if (!(*chain)->accept_header(built.block.header)) ::_exit(3);
        for (std::size_t i = 0; i < kConnected; ++i)
            if (!(*chain)->connect_block(blocks[i].block, blocks[i].proof, blocks[i].spent)) ::_exit(4);
        ::raise(SIGKILL);
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only death by SIGKILL counts; a normal exit means that a step failed before the kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    auto chain = test::load_chain(config, kRegtest);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->get_height(), 130u);
    // No flush recorded this position, so loading has to recover it from what the child had
    // already written.
    EXPECT_EQ(*chain->get_validation_index(), kConnected);
    // Replays the connected blocks on a fresh builder, since b has already moved on to 130.
    for (std::size_t i = 0; i < kConnected; ++i) expected.apply(blocks[i].block);
    EXPECT_EQ(chain->acc(), forest_stump(expected));
    // Sync goes on where it stopped.
    for (std::size_t i = kConnected; i < blocks.size(); ++i) ASSERT_TRUE(connect(*chain, blocks[i])) << i;
    EXPECT_EQ(chain->acc(), forest_stump(b));
}

TEST(ChainStateTest, FlushesEveryBlockOnlyOnceSynced) {
    TempDir dir;
    const auto config = test::chain_config(dir.store());
    ChainBuilder b;
    {
        auto chain = test::new_chain(config, kRegtest);
        // Block 1 connects during initial download, block 2 while synced and block 3 after a
        // return to syncing, so only block 2 triggers a flush.
        accept_and_connect(*chain, b.mine());
        EXPECT_TRUE(chain->is_in_ibd());
        chain->update_ibd(IbdState{IbdState::Tag::Synced});
        EXPECT_FALSE(chain->is_in_ibd());
        accept_and_connect(*chain, b.mine());
        chain->update_ibd(IbdState::swift_syncing(0, 10));
        accept_and_connect(*chain, b.mine());
    }
    // Reopened without the checksums matching the last flush would rebuild; here the flush
    // after block 2 is what the metadata holds.
    auto store = test::open_store(config);
    // Read before loading, because the store is then moved into the chain. A depth of 2 also shows
    // that closing the chain did not flush block 3.
    const StoreMetadata m = store->get_metadata();
    EXPECT_EQ(m.depth, 2u);
    auto chain = ChainState::load(std::move(store), test::options(kRegtest));
    ASSERT_TRUE(chain);
    EXPECT_EQ(*(*chain)->get_validation_index(), 3u) << "the unflushed block is found again";
    // The sync state is not kept across a reopen: it starts from the default again.
    EXPECT_EQ((*chain)->ibd_state(), IbdState{});
    EXPECT_TRUE((*chain)->get_warnings().empty());
}

TEST(ChainStateTest, ReopensAfterAnUnflushedInvalidation) {
    TempDir dir;
    const auto config = test::chain_config(dir.store());
    ChainBuilder b;
    std::vector<BuiltBlock> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(b.mine());
    {
        auto chain = test::new_chain(config, kRegtest);
        for (const auto& built : blocks) accept_and_connect(*chain, built);
        ASSERT_TRUE(chain->flush());
        // Invalidates block 4 after the flush at 5, so the saved metadata still names a tip that
        // the stored header states contradict.
        ASSERT_TRUE(chain->invalidate_block(blocks[3].block.hash()));
    }
    // The flushed tip and validation index are both invalid now.
    auto chain = test::load_chain(config, kRegtest);
    ASSERT_TRUE(chain);
    // Loading has to step back to block 3, the last one before the invalidated block, instead of
    // trusting the saved tip.
    EXPECT_EQ(chain->get_best_block(), std::make_pair(3u, blocks[2].block.hash()));
    EXPECT_EQ(*chain->get_validation_index(), 3u);
    // Blocks 1 to 3 on a fresh builder give the accumulator expected at the new tip.
    ChainBuilder at3;
    for (int i = 0; i < 3; ++i) at3.apply(blocks[i].block);
    EXPECT_EQ(chain->acc(), forest_stump(at3));
}

using testing::FailingStore;

TEST(ChainStateTest, StoreFailuresDuringConnection) {
    TempDir dir;
    auto owned = std::make_unique<FailingStore>(test::open_store(test::chain_config(dir.store())));
    // The chain takes ownership of the store below; this reference keeps the failure switches
    // within reach and is valid as long as the chain lives.
    FailingStore& store = *owned;
    auto chain = *ChainState::create(std::move(owned), test::options(kRegtest));
    auto seen = std::make_shared<Recorder>(false);
    chain->subscribe(seen);
    // Once synced, each connected block is flushed, which the second half of the test needs.
    chain->update_ibd(IbdState{IbdState::Tag::Synced});
    ChainBuilder b;
    const BuiltBlock built = b.mine();
    ASSERT_TRUE(chain->accept_header(built.block.header));

    // The accumulator cannot be written: the block stays connectable.
    store.fail_roots = true;
    const auto failed = connect(*chain, built);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), BlockchainError::Kind::Database);
    // A failure before the block is committed must leave no trace: the header keeps its earlier
    // state and subscribers hear nothing.
    EXPECT_EQ(chain->get_disk_block_header(built.block.hash())->state(), DiskBlockHeader::State::HeadersOnly);
    EXPECT_TRUE(seen->heights.empty());

    // The flush fails after the block was connected: reported beside the height, and the
    // subscribers hear of the block.
    store.fail_roots = false;
    store.fail_flush = true;
    // The same block is tried again and connects, which proves that the failed attempt left the
    // accumulator and the validation index untouched.
    const auto connected = connect(*chain, built);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->height, 1u);
    ASSERT_TRUE(connected->flush_error);
    EXPECT_EQ(connected->flush_error->kind(), BlockchainError::Kind::Database);
    // Exactly one notification over both attempts.
    EXPECT_EQ(seen->heights, std::vector<std::uint32_t>{1});
    EXPECT_EQ(*chain->get_validation_index(), 1u);
}

TEST(ChainStateTest, LoadingAnEmptyStoreAsksForCreation) {
    // The store opens but was never given a chain; load reports that as its own error kind instead
    // of creating one.
    TempDir dir;
    auto chain = ChainState::load(test::open_store(test::chain_config(dir.store())), test::options(kRegtest));
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().kind(), BlockchainError::Kind::ChainNotInitialized);
}

}  // namespace
}  // namespace tarvenix::chain
