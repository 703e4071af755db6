// The back-fill end to end against bridge personas: a chain assumed valid up to a height is
// validated again below it by a second node on connections of its own, which saves its
// progress when stopped, resumes after it, and on completion stores the range's headers as
// fully valid before it writes the empty progress file. Then the run sequence's stops in
// every phase, and a block sync that fails.
#include <gtest/gtest.h>

#include <mutex>

#include "bitcoin/serialize.hpp"
#include "file_bytes.hpp"
#include "peer_support/child_process.hpp"
#include "sync_harness.hpp"
#include "wire/p2p_wire/node/sync_node_state.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using bridge::Profile;
using State = chain::DiskBlockHeader::State;

constexpr std::uint32_t kAssumed = 130;  // the spends from 101 on lie in the back-filled range

std::filesystem::path state_file(const tarvenix::testing::TempDir& dir) { return dir.path() / kSyncNodeStateFile; }
bool backfill_complete(const tarvenix::testing::TempDir& dir) {
    return std::filesystem::exists(state_file(dir)) && file_bytes(state_file(dir)).empty();
}

UtreexoNodeConfig backfilling(const std::vector<const bridge::Persona*>& personas, const bridge::Chain& chain) {
    UtreexoNodeConfig config = connect_to(personas);
    const bridge::BlockRecord& at = chain.at(kAssumed);
    config.assume_utreexo = chain::AssumeUtreexoValue{at.hash, kAssumed, at.roots, at.leaves};
    config.backfill = true;
    return config;
}

Profile slow(std::chrono::milliseconds delay = 5ms) {
    Profile p;
    p.delay = delay;
    return p;
}

// The back-fill's first connection upkeep comes ten seconds after its node was made: the
// clock is moved on, then left alone while a handshake may be running (a move past the
// connection time-out would abandon it), until the persona has completed `handshakes` in all.
void until_handshakes(SyncHarness& h, const bridge::Persona& p, std::size_t handshakes) {
    const auto done = [&] { return p.log().count(bridge::Direction::In, "verack") >= handshakes; };
    for (int i = 0; i < 100 && !done(); ++i) {
        h.clock.advance(11s);
        (void)eventually(done, 500ms);
    }
    ASSERT_TRUE(done()) << "the back-fill never connected";
}

// Moves the clock past a few connection upkeeps, each time leaving a handshake time to end:
// a back-fill that was started would connect within them.
void pass_upkeeps(SyncHarness& h) {
    for (int i = 0; i < 3; ++i) {
        h.clock.advance(11s);
        std::this_thread::sleep_for(200ms);
    }
}

// The highest height up to the assumed block asked for: only the back-fill asks for those.
std::uint32_t backfill_cursor(const bridge::Persona& p, const bridge::Chain& chain, std::size_t from_entry = 0) {
    std::uint32_t highest = 0;
    for (const Inventory& item : asked_items(p, from_entry))
        if (auto h = chain.height_of(item.hash); h && *h <= kAssumed) highest = std::max(highest, *h);
    return highest;
}

void expect_range_fully_valid(const chain::ChainState& chain, const bridge::Chain& expected) {
    for (std::uint32_t h = 1; h <= kAssumed; ++h) {
        auto stored = chain.get_disk_block_header(expected.at(h).hash);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state(), State::FullyValid) << "height " << h;
        EXPECT_EQ(stored->height(), h);
    }
}

bool handed_over_synced(SyncHarness& h, const bridge::Chain& chain) {
    return h.handed_over && h.chain_state->get_validation_index().value_or(0) == chain.height();
}

// The heights of every block the chain state told its subscribers about.
class Subscriber final : public common::BlockConsumer {
public:
    bool wants_spent_utxos() const override { return false; }
    void on_block(const std::shared_ptr<const bitcoin::Block>&, std::uint32_t height,
                  const common::SpentUtxos*) override {
        std::lock_guard lock(mutex_);
        heights_.push_back(height);
    }
    std::vector<std::uint32_t> heights() const {
        std::lock_guard lock(mutex_);
        return heights_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> heights_;
};

TEST(Backfill, StoppedInTheMiddleThenResumedOnItsOwnConnectionsThenCompleteForGood) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha", slow()));
    tarvenix::testing::TempDir dir;
    const UtreexoNodeConfig config = backfilling({&a}, *chain);

    BackfillProgress saved;
    {
        // One worker thread: the running phase's end must wait for the back-fill without
        // holding it, or the back-fill could never stop.
        SyncHarness h(dir.path(), config, {}, {}, 1);
        auto told = std::make_shared<Subscriber>();
        h.chain_state->subscribe(told);
        h.start({10ms, 10ms}, true);
        ASSERT_TRUE(eventually([&] { return handed_over_synced(h, *chain); }));
        until_handshakes(h, a, 2);
        ASSERT_TRUE(eventually([&] { return backfill_cursor(a, *chain) >= 40; }));
        // The running phase's end waits for the back-fill, which saves before it reports.
        h.kill->set();
        ASSERT_TRUE(h.wait_end());
        EXPECT_TRUE(h.completed());
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "peers.json"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "anchors.json"));
        for (const std::uint32_t height : told->heights()) EXPECT_GT(height, kAssumed) << "a back-filled block was told";

        const Bytes bytes = file_bytes(state_file(dir));
        auto decoded = decode_sync_node_state(bytes);
        ASSERT_TRUE(decoded && *decoded);
        saved = **decoded;
        ASSERT_GT(saved.current_height, 0u);
        ASSERT_LT(saved.current_height, kAssumed);
        EXPECT_EQ(saved.final_height, kAssumed);
        // Exactly the accumulator after the block there, then both heights.
        const bridge::BlockRecord& at = chain->at(saved.current_height);
        bitcoin::ByteWriter expected;
        accumulator::Stump{at.roots, at.leaves}.serialize(expected);
        expected.u32(saved.current_height);
        expected.u32(kAssumed);
        EXPECT_EQ(bytes, expected.take());
        auto below = h.chain_state->get_disk_block_header(chain->at(kAssumed - 1).hash);
        ASSERT_TRUE(below);
        EXPECT_EQ(below->state(), State::AssumedValid);
    }

    const std::size_t mark = a.log().entries().size();
    const std::size_t handshakes = a.log().count(bridge::Direction::In, "verack");
    {
        SyncHarness again(dir.path(), config);
        auto told = std::make_shared<Subscriber>();
        again.chain_state->subscribe(told);
        again.start({10ms, 10ms}, true);
        until_handshakes(again, a, handshakes + 2);  // the main node's, then the back-fill's own
        ASSERT_TRUE(eventually([&] { return backfill_complete(dir); }));
        again.kill->set();
        ASSERT_TRUE(again.wait_end());
        EXPECT_TRUE(again.completed());
        EXPECT_TRUE(told->heights().empty());

        std::uint32_t lowest = kAssumed + 1;
        for (const Inventory& item : asked_items(a, mark))
            if (auto h = chain->height_of(item.hash); h && *h <= kAssumed) lowest = std::min(lowest, *h);
        EXPECT_EQ(lowest, saved.current_height + 1) << "resumed after the saved height";
        expect_range_fully_valid(*again.chain_state, *chain);
        expect_synced_to(*again.chain_state, *chain);
    }

    // Complete: a later start starts no back-fill, so nobody asks for the range's blocks.
    const std::size_t third_mark = a.log().entries().size();
    const std::size_t versions = a.log().count(bridge::Direction::In, "version");
    SyncHarness third(dir.path(), config);
    third.start({10ms, 10ms}, true);
    ASSERT_TRUE(eventually([&] { return handed_over_synced(third, *chain); }));
    pass_upkeeps(third);
    EXPECT_EQ(a.log().count(bridge::Direction::In, "version"), versions + 1);
    EXPECT_EQ(backfill_cursor(a, *chain, third_mark), 0u);
    EXPECT_TRUE(backfill_complete(dir));
}

TEST(Backfill, AnUnreadableProgressFileIsSetAsideAndTheRangeBackFilledFromZero) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    const Bytes garbage = {0x09, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    put_file(state_file(dir), garbage);
    SyncHarness h(dir.path(), backfilling({&a}, *chain));
    h.start({10ms, 10ms}, true);
    ASSERT_TRUE(eventually([&] { return handed_over_synced(h, *chain); })) << "the node keeps running";
    until_handshakes(h, a, 2);
    ASSERT_TRUE(eventually([&] { return backfill_complete(dir); }));
    EXPECT_EQ(file_bytes(dir.path() / kSyncNodeStateBadFile), garbage);
    std::uint32_t lowest = kAssumed + 1;
    for (const Inventory& item : asked_items(a))
        if (auto height = chain->height_of(item.hash)) lowest = std::min(lowest, *height);
    EXPECT_EQ(lowest, 1u);
    expect_range_fully_valid(*h.chain_state, *chain);
}

// A persona whose copies of every block break their commitments: each bad copy is dropped
// and the block asked of the other persona, and the range completes.
TEST(Backfill, BadCopiesOfBlocksAreFetchedAgainFromAnotherPeer) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    Profile lying;
    lying.block_lie = bridge::BlockLie::BadMerkleRoot;
    lying.lie_from = 1;
    bridge::Persona& liar = bridge.add(chain, persona("liar", lying));
    bridge::Persona& honest = bridge.add(chain, persona("honest", slow(20ms)));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), backfilling({&liar, &honest}, *chain));
    h.start({10ms, 10ms}, true);
    ASSERT_TRUE(eventually([&] { return handed_over_synced(h, *chain); }));
    until_handshakes(h, liar, 2);
    until_handshakes(h, honest, 2);
    ASSERT_TRUE(eventually([&] { return backfill_complete(dir); }));
    expect_range_fully_valid(*h.chain_state, *chain);
}

// The node in a process of its own, killed at a moment of the back-fill; a fresh process
// reopens the store and the progress file consistently and ends with the range fully valid.
enum class KillAt { Midway, Completed };
class KilledDuringBackfill : public ::testing::TestWithParam<KillAt> {};

TEST_P(KilledDuringBackfill, AFreshProcessReopensConsistently) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha", slow()));
    tarvenix::testing::TempDir dir;
    {
        tarvenix::testing::Child child({TVX_SYNC_CHILD, dir.path().string(), "--backfill=" + std::to_string(kAssumed),
                                        std::to_string(a.port())});
        const bool reached = eventually([&] {
            return GetParam() == KillAt::Midway ? backfill_cursor(a, *chain) >= 60 : backfill_complete(dir);
        }, 60s);
        ASSERT_TRUE(reached);
    }  // SIGKILL
    if (GetParam() == KillAt::Completed) {
        // Stored as fully valid and flushed before the empty file was written.
        rt::Clock clock;
        expect_range_fully_valid(*open_chain(dir.path(), clock), *chain);
        return;
    }
    const std::size_t handshakes = a.log().count(bridge::Direction::In, "verack");
    SyncHarness again(dir.path(), backfilling({&a}, *chain));
    again.start({10ms, 10ms}, true);
    until_handshakes(again, a, handshakes + 2);
    ASSERT_TRUE(eventually([&] { return backfill_complete(dir); }));
    expect_range_fully_valid(*again.chain_state, *chain);
    ASSERT_TRUE(eventually([&] { return handed_over_synced(again, *chain); }));
    expect_synced_to(*again.chain_state, *chain);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledDuringBackfill, ::testing::Values(KillAt::Midway, KillAt::Completed),
                         [](const auto& info) { return info.param == KillAt::Midway ? "Midway" : "Completed"; });

// An assumed accumulator that the back-filled blocks do not lead to is as false as an invalid
// block: the process ends before anything of the range is marked valid or complete.
TEST(Backfill, AFalseAssumedAccumulatorEndsTheProcessWithNothingMarked) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    {
        tarvenix::testing::Child child({TVX_SYNC_CHILD, dir.path().string(),
                                        "--backfill-lie=" + std::to_string(kAssumed), std::to_string(a.port())});
        std::string line = child.line();
        for (; !line.empty(); line = child.line()) ASSERT_NE(line, "done");
    }  // its output ended: the process is gone
    EXPECT_FALSE(backfill_complete(dir));
    rt::Clock clock;
    auto reopened = open_chain(dir.path(), clock);
    auto below = reopened->get_disk_block_header(chain->at(kAssumed - 1).hash);
    ASSERT_TRUE(below);
    EXPECT_EQ(below->state(), State::AssumedValid);
}

// What every clean stop leaves.
void expect_clean_stop(SyncHarness& h, const tarvenix::testing::TempDir& dir, bool ready_peer) {
    ASSERT_TRUE(h.wait_end());
    EXPECT_TRUE(h.completed());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "peers.json"));
    EXPECT_EQ(std::filesystem::exists(dir.path() / "anchors.json"), ready_peer);
    const std::uint32_t validated = *h.chain_state->get_validation_index();
    EXPECT_EQ(h.chain_state->store_metadata().validation_index, *h.chain_state->get_block_hash(validated))
        << "the chain was flushed";
}

TEST(RunSequence, AStopInTheSelectorStartsNoBackfillAndWritesNoAnchors) {
    const auto chain = spending_chain();
    tarvenix::testing::TempDir dir;
    UtreexoNodeConfig config = backfilling({}, *chain);
    SyncHarness h(dir.path(), config);  // no peer: the selector waits for ever
    h.start();
    std::this_thread::sleep_for(50ms);
    h.kill->set();
    expect_clean_stop(h, dir, false);
    EXPECT_FALSE(h.handed_over);
    EXPECT_FALSE(std::filesystem::exists(state_file(dir)));
}

TEST(RunSequence, AStopInBlockSyncDoesNotWaitForTheBackfill) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha", slow(30ms)));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), backfilling({&a}, *chain));
    h.start();
    until_handshakes(h, a, 2);  // the back-fill is running
    ASSERT_TRUE(eventually([&] { return h.chain_state->get_validation_index().value_or(0) > kAssumed; }));
    h.kill->set();
    expect_clean_stop(h, dir, true);
    EXPECT_FALSE(h.handed_over);
}

// A chain validated block by block has nothing to back-fill: no task starts, no progress file
// is written, and a stop in the running phase ends at once.
TEST(RunSequence, AStopInTheRunningPhaseWithNothingToBackfill) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    UtreexoNodeConfig config = connect_to({&a});
    config.backfill = true;
    SyncHarness h(dir.path(), config);
    h.start({10ms, 10ms}, true);
    ASSERT_TRUE(eventually([&] { return handed_over_synced(h, *chain); }));
    pass_upkeeps(h);
    h.kill->set();
    expect_clean_stop(h, dir, true);
    EXPECT_EQ(a.log().count(bridge::Direction::In, "version"), 1u);
    EXPECT_FALSE(std::filesystem::exists(state_file(dir)));
}

// Block connection that fails hard at one height, as a broken store would.
class FailingChain final : public ChainAccess {
public:
    FailingChain(std::shared_ptr<ChainAccess> inner, std::uint32_t at) : inner_(std::move(inner)), at_(at) {}
    Result<chain::ConnectedBlock, chain::BlockchainError> connect_block(const bitcoin::Block& block,
                                                                        const accumulator::Proof& proof,
                                                                        common::SpentUtxos spent) override {
        if (block.header.prev_blockhash == *inner_->get_block_hash(at_ - 1)) throw std::runtime_error("store fault");
        return inner_->connect_block(block, proof, std::move(spent));
    }
    Result<std::uint32_t, chain::BlockchainError> get_mtp_by_height(std::uint32_t height) const override {
        return inner_->get_mtp_by_height(height);
    }
    Result<bitcoin::uint256, chain::BlockchainError> get_block_hash(std::uint32_t height) const override {
        return inner_->get_block_hash(height);
    }
    bool is_main_chain() const override { return inner_->is_main_chain(); }
    bool is_connected(const bitcoin::uint256& hash) const override { return inner_->is_connected(hash); }
    void invalidate_block(const bitcoin::uint256& hash) override { inner_->invalidate_block(hash); }
    void update_ibd(chain::IbdState state) override { inner_->update_ibd(state); }

private:
    std::shared_ptr<ChainAccess> inner_;
    std::uint32_t at_;
};

TEST(RunSequence, ABlockSyncFailureSetsTheKillSignalAndDropsTheCompletionUnfired) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), backfilling({&a}, *chain));
    RunPeriods periods{10ms, 10ms};
    periods.sync_chain = [](std::shared_ptr<ChainAccess> inner) {
        return std::make_shared<FailingChain>(std::move(inner), kAssumed + 5);
    };
    h.start(periods);
    ASSERT_TRUE(h.wait_end());
    EXPECT_TRUE(h.kill->is_set());
    EXPECT_FALSE(h.completed());
    EXPECT_FALSE(h.handed_over);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "peers.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "anchors.json"));
    EXPECT_EQ(*h.chain_state->get_validation_index(), kAssumed + 4);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
