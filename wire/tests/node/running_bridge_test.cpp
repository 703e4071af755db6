// The running phase after a real sync against bridge personas: a new tip followed, a heavier
// fork taken over, compact filters downloaded and searched, and the shut-down at the kill.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "compact_filters/flat_filters_store.hpp"
#include "running_harness.hpp"
#include "test_chain.hpp"

namespace tarvenix::wire::node::testing {
namespace {

// An unset validation index reads as height 0. Only the height is compared, not the block, so a
// caller with two branches must check the best hash as well.
bool validated_to(const chain::ChainState& chain, std::uint32_t height) {
    return chain.get_validation_index().value_or(0) == height &&
           chain.ibd_state().tag == chain::IbdState::Tag::Synced;
}

// One persona serving `chain`; the node syncs it and goes on running.
class RunningPhase : public ::testing::Test {
protected:
    // Leaving `filters` null runs the node without a filter store. The store is put on the node's
    // common state before `start`, so the phases find it from their first step. The wait needs
    // both full validation and the hand-over, so a test's next change to the persona meets the
    // running phase, not the sync.
    void sync_and_run(std::shared_ptr<const bridge::Chain> chain,
                      std::shared_ptr<compact_filters::NetworkFilters> filters = nullptr) {
        served = &bridge.add(chain, persona("alpha"));
        h.emplace(dir.path(), connect_to({served}));
        h->common->block_filters = std::move(filters);
        h->start({10ms, 10ms}, true);
        ASSERT_TRUE(eventually([&] { return validated_to(*h->chain_state, chain->height()) && h->handed_over; }));
    }

    bridge::Bridge bridge;
    bridge::Persona* served = nullptr;
    tarvenix::testing::TempDir dir;
    // Declared last and so destroyed first: the node is gone before its directory and the bridge
    // it talks to. It is optional because connecting needs the persona, which `sync_and_run` adds.
    std::optional<SyncHarness> h;
};

TEST_F(RunningPhase, FollowsANewTipAnnouncedByHeaders) {
    const auto chain = spending_chain();
    sync_and_run(chain);
    // A copy is extended, so `chain` keeps the old tip height for the push below.
    auto next = std::make_shared<bridge::Chain>(*chain);
    next->extend(1);
    // Taken before the new chain is served, so the requests of the first sync are not counted.
    const std::size_t mark = served->log().entries().size();
    served->set_chain(next);
    served->push_headers(chain->height());
    ASSERT_TRUE(eventually([&] { return validated_to(*h->chain_state, next->height()); }));
    expect_synced_to(*h->chain_state, *next);

    const auto items = asked_items(*served, mark);
    // The new chain is one block longer, so a repeated request or one for an older block fails
    // here.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].hash, next->tip().hash);
    EXPECT_EQ(items[0].type, kInvWitnessBlock);
    EXPECT_GE(served->log().count(bridge::Direction::In, "getuproof"), 1u);

    // The kill ends the phase with the shut-down: the address book saved, the completion fired.
    h->kill->set();
    ASSERT_TRUE(h->wait_end());
    EXPECT_TRUE(h->completed());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "peers.json"));
}

TEST_F(RunningPhase, ReorganisesOntoAHeavierForkWhileRunning) {
    const auto chain = spending_chain();
    auto fork = std::make_shared<bridge::Chain>(chain->fork(140, 15, 2));
    sync_and_run(chain);
    served->set_chain(fork);
    // 140 is the height the fork was taken at, a block both branches share.
    served->push_headers(140);
    ASSERT_TRUE(eventually([&] { return h->chain_state->get_best_block().second == fork->tip().hash &&
                                        validated_to(*h->chain_state, fork->height()); }));
    expect_synced_to(*h->chain_state, *fork);
}

TEST_F(RunningPhase, DownloadsFiltersThatFindTheWalletsPayments) {
    std::vector<bitcoin::Script> wallet;
    for (std::uint32_t i = 0; i < 4; ++i)
        wallet.push_back(tarvenix::testing::ChainBuilder::script_for(tarvenix::testing::KeyKind::P2WPKH, 900 + i));
    auto chain = std::make_shared<bridge::Chain>(bridge::ChainOptions{21, 3}, wallet);
    chain->extend(130);
    // Without payments the expected set would be empty, and a search that finds nothing would
    // pass.
    ASSERT_FALSE(chain->payments().empty());
    auto filters = filter_store(dir.path() / "cfilters");
    sync_and_run(chain, filters);
    // Block validation does not wait for filters, so their height is awaited separately.
    ASSERT_TRUE(eventually([&] { return filters->get_height().value_or(0) == chain->height(); }));
    EXPECT_GE(served->log().count(bridge::Direction::In, "getcfilters"), 1u);

    std::vector<Bytes> scripts;
    for (const bitcoin::Script& s : wallet) scripts.push_back(s.bytes());
    const auto matched = filters->match_any(scripts, std::nullopt, std::nullopt, *h->chain_state);
    ASSERT_TRUE(matched);
    // A set, since several payments may share one block; equality also rejects matches in blocks
    // that pay the wallet nothing.
    std::set<bitcoin::uint256> paid;
    for (const bridge::Payment& p : chain->payments()) paid.insert(chain->at(p.height).hash);
    EXPECT_EQ(std::set<bitcoin::uint256>(matched->begin(), matched->end()), paid);
    expect_bridge_filters(stored_filters(dir.path() / "cfilters"), *chain, 1, chain->height());
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
