// The back-fill's parts on a chain without peers: which range a start takes from the progress
// file and the chain, what a stopped or complete back-fill saves, and how block handling on a
// partial chain treats a copy of a block that fails its structure check.
#include <gtest/gtest.h>

#include "file_bytes.hpp"
#include "phase_test_support.hpp"
#include "test_chain.hpp"
#include "wire/p2p_wire/node/backfill.hpp"
#include "wire/p2p_wire/node/sync_node_state.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using State = chain::DiskBlockHeader::State;

// Splits the 20-block test chain: after assume(), heights 1 to 10 are assumed valid and 11 to 20
// still hold headers only, so tests can check both sides of the boundary.
constexpr std::uint32_t kAssumedAt = 10;

// Rebuilds the accumulator as it stands after the block at this height from the roots and leaf
// count recorded with the test chain, so expected values don't come from the code under test.
accumulator::Stump acc_at(const bridge::Chain& chain, std::uint32_t height) {
    return accumulator::Stump{chain.at(height).roots, chain.at(height).leaves};
}

// No peer is connected and the chain state knows none of the 20 blocks until a test calls
// headers() or assume().
struct BackfillParts : ::testing::Test {
    const std::shared_ptr<const bridge::Chain> chain = bridge::testing::test_chain(9, 0, 20);
    EngineHarness<ContextKind::SyncNode> h;
    // Must stay below h: members are initialised in declaration order and this one reads h.dir.
    std::filesystem::path datadir = h.dir.path();

    void headers() { accept_headers(h, *chain, 1, 20); }
    // Marks the chain as assumed up to height 10, after accepting the headers that the marking
    // refers to. A failed ASSERT here only leaves this helper; the calling test carries on with
    // the failure recorded.
    void assume() {
        headers();
        auto marked = h.chain_state->mark_chain_as_assumed(acc_at(*chain, kAssumedAt), chain->at(kAssumedAt).hash);
        ASSERT_TRUE(marked && *marked);
    }
    // Not a pure query: planning over an unreadable progress file also sets that file aside, and
    // the notes then hold a value. Pass seen to get the notes; otherwise they are dropped.
    std::optional<BackfillRange> plan(std::optional<std::string>* seen = nullptr) {
        std::optional<std::string> notes;
        auto range = plan_backfill(*h.chain_state, datadir, notes);
        if (seen) *seen = notes;
        return range;
    }
};

// The ASSERT returns before the dereferences below, so an absent range is reported as a failure
// and does not crash the test.
void expect_range(const std::optional<BackfillRange>& range, const accumulator::Stump& acc, std::uint32_t initial,
                  std::uint32_t final_height) {
    ASSERT_TRUE(range);
    EXPECT_EQ(range->acc, acc);
    EXPECT_EQ(range->initial_height, initial);
    EXPECT_EQ(range->final_height, final_height);
}

TEST_F(BackfillParts, AnAbsentFileBackFillsFromZeroOnlyWhenAssumedHeadersExist) {
    headers();
    EXPECT_FALSE(plan()) << "nothing assumed below the validation index";
    EXPECT_FALSE(std::filesystem::exists(datadir / kSyncNodeStateFile)) << "a later assumed chain is still back-filled";
    // The first plan left no file behind, so the same call now finds the assumed headers and
    // yields the whole range: an empty accumulator, from 0 to 10.
    assume();
    expect_range(plan(), accumulator::Stump{}, 0, kAssumedAt);
}

TEST_F(BackfillParts, TheFileDecidesOnceItExists) {
    assume();
    // Height 4 and its accumulator differ from the defaults of height 0 and an empty accumulator,
    // so a resumed range can't be mistaken for a fresh one.
    const accumulator::Stump saved = acc_at(*chain, 4);
    struct Row {
        const char* name;
        Bytes bytes;
        std::optional<BackfillRange> expected;
        bool set_aside;
    };
    // An empty file means complete, so no range follows. A readable one resumes at 4. Three stray
    // bytes can't be decoded, so the file is set aside and the range starts from 0. A final height
    // of 30 decodes but lies above the chain's 20, so the range also starts from 0, yet the file
    // is not set aside.
    const std::vector<Row> rows = {
        {"complete", {}, std::nullopt, false},
        {"progress", encode_sync_node_state(BackfillProgress{saved, 4, kAssumedAt}), BackfillRange{saved, 4, kAssumedAt},
         false},
        {"unreadable", {1, 2, 3}, BackfillRange{{}, 0, kAssumedAt}, true},
        {"beyond the chain", encode_sync_node_state(BackfillProgress{saved, 4, 30}), BackfillRange{{}, 0, kAssumedAt},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The unreadable row leaves a set-aside file behind; without this removal the row after it
        // would find that file and fail.
        std::filesystem::remove(datadir / kSyncNodeStateBadFile);
        put_file(datadir / kSyncNodeStateFile, row.bytes);
        std::optional<std::string> notes;
        const auto range = plan(&notes);
        if (row.expected) expect_range(range, row.expected->acc, row.expected->initial_height, row.expected->final_height);
        else EXPECT_FALSE(range);
        EXPECT_EQ(notes.has_value(), row.set_aside);
        EXPECT_EQ(std::filesystem::exists(datadir / kSyncNodeStateBadFile), row.set_aside);
    }
}

TEST_F(BackfillParts, AStoppedRangeSavesItsAccumulatorAndHeights) {
    assume();
    // Starts at 0 and connects no block before saving, so the range up to 10 is unfinished and
    // must count as stopped.
    auto partial = h.chain_state->get_partial_chain(0, kAssumedAt, accumulator::Stump{});
    ASSERT_TRUE(partial);
    const BackfillEnd end = save_backfill(*partial, *h.chain_state, datadir);
    EXPECT_EQ(end.kind, BackfillEnd::Kind::Stopped);
    EXPECT_FALSE(end.failure);
    EXPECT_EQ(file_bytes(datadir / kSyncNodeStateFile),
              encode_sync_node_state(BackfillProgress{accumulator::Stump{}, 0, kAssumedAt}));

    // The directory does not exist, so the write fails. The error comes back inside the returned
    // end and is not thrown.
    const BackfillEnd unwritable = save_backfill(*partial, *h.chain_state, datadir / "gone");
    ASSERT_TRUE(unwritable.failure);
    EXPECT_TRUE(unwritable.failure->starts_with("Failed to write sync node state")) << *unwritable.failure;
}

TEST_F(BackfillParts, ACompleteRangeIsStoredFullyValidBeforeTheEmptyFile) {
    assume();
    // Pins the state beforehand, so that the fully valid state found below is known to come from
    // save_backfill.
    ASSERT_EQ(h.chain_state->get_disk_block_header(chain->at(5).hash)->state(), State::AssumedValid);
    // Start and end are both 10, with the accumulator that was assumed there, so the range is
    // complete without connecting a block.
    auto partial = h.chain_state->get_partial_chain(kAssumedAt, kAssumedAt, acc_at(*chain, kAssumedAt));
    ASSERT_TRUE(partial);
    const BackfillEnd end = save_backfill(*partial, *h.chain_state, datadir);
    EXPECT_EQ(end.kind, BackfillEnd::Kind::Complete);
    EXPECT_FALSE(end.failure);
    EXPECT_TRUE(file_bytes(datadir / kSyncNodeStateFile).empty());
    // Existence is checked as well as emptiness, because an absent file means something else: the
    // range would be planned from 0 again.
    EXPECT_TRUE(std::filesystem::exists(datadir / kSyncNodeStateFile));
    for (std::uint32_t height = 1; height <= kAssumedAt; ++height) {
        auto stored = h.chain_state->get_disk_block_header(chain->at(height).hash);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state(), State::FullyValid) << height;
        EXPECT_EQ(stored->height(), height);
    }
    // Headers above the range are not the back-fill's.
    EXPECT_EQ(h.chain_state->get_disk_block_header(chain->at(kAssumedAt + 1).hash)->state(), State::HeadersOnly);
    EXPECT_EQ(h.chain_state->store_metadata().validation_index, chain->at(kAssumedAt).hash) << "flushed";
    EXPECT_FALSE(plan()) << "complete for good";
}

// A copy of a block over the weight limit whose commitments hold: the main chain takes it as
// the block (and marks it invalid); the back-fill's partial chain never sees it and asks
// another peer for the block.
TEST_F(BackfillParts, ABlockFailingItsStructureIsAskedOfAnotherPeerOnAPartialChain) {
    headers();
    bitcoin::Transaction padding;
    padding.inputs.push_back(bitcoin::TxIn{bitcoin::OutPoint{chain->at(1).block.txdata[0].txid(), 0}, {}, 0xffffffff, {}});
    // The script alone is 1,000,001 bytes. Non-witness bytes weigh four units each, so it reaches
    // 4,000,004, just over the block limit of 4,000,000.
    padding.outputs.push_back(bitcoin::TxOut{0, bitcoin::Script(Bytes(1'000'001, 0x6a))});
    const bitcoin::Block heavy = chain->builder().assemble({padding});
    // Both conditions are needed: if the commitments failed too, the copy would be a bad one for
    // another reason and the test would not reach the case it is about.
    ASSERT_FALSE(chain::BlockExt::check_block_structure(heavy));
    ASSERT_TRUE(chain::BlockExt::check_commitments(heavy));
    const bitcoin::uint256 hash = heavy.hash();

    auto partial = h.chain_state->get_partial_chain(0, 20, accumulator::Stump{});
    ASSERT_TRUE(partial);
    // Takes over the partial chain by move, so partial must not be used after this.
    ChainAccessOf<chain::PartialChainState> backfill(std::make_shared<chain::PartialChainState>(std::move(*partial)));
    ChainAccessOf<chain::ChainState> main(h.chain_state);
    NodeCore& node = h.core();
    TestPeer sender = add_peer(node, PeerConnectionKind::regular(0));
    TestPeer other = add_peer(node, PeerConnectionKind::regular(0), kPeerServices, 5000.0);

    for (ChainAccess* access : std::initializer_list<ChainAccess*>{&main, &backfill}) {
        SCOPED_TRACE(access->is_main_chain() ? "main chain" : "partial chain");
        // Both passes share one node. Clearing the stored blocks and draining the queues makes
        // sure that what is checked below comes from this pass.
        node.blocks.clear();
        sender.drain();
        other.drain();
        // Records the block as requested from the sender, so that its arrival answers an open
        // request. The entry is overwritten if the earlier pass left one.
        node.inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{sender.id, node.now()});
        EXPECT_TRUE(BlockProcessor(node, *access).handle_block(sender.id, heavy));
        const auto asked = other.drain();
        if (access->is_main_chain()) {
            EXPECT_TRUE(node.blocks.contains(hash));
            continue;
        }
        EXPECT_FALSE(node.blocks.contains(hash));
        // An ASSERT, because the next line reads the first request and expects it to be of this
        // type.
        ASSERT_EQ(other.count<node_request::GetBlock>(asked), 1u);
        EXPECT_EQ(std::get<node_request::GetBlock>(asked.front()).hashes, std::vector<bitcoin::uint256>{hash});
        // The open request now belongs to the other peer, and the sender of the bad copy is not
        // asked again.
        EXPECT_EQ(node.inflight.at(InflightRequests::blocks(hash)).peer, other.id);
        EXPECT_TRUE(sender.drain().empty());
    }
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
