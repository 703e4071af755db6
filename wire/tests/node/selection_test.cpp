// Chain selection end to end: the heavier fork wins, an assumed accumulator skips the blocks
// below it, and archive personas' accumulator states are compared, liars banned.
#include <gtest/gtest.h>

#include "sync_harness.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using bridge::Profile;
using bridge::StateLie;

TEST(Selection, AssumedAccumulatorSkipsTheBlocksBelowIt) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    UtreexoNodeConfig config = connect_to({&a});
    const bridge::BlockRecord& at = chain->at(120);
    config.assume_utreexo = chain::AssumeUtreexoValue{at.hash, 120, at.roots, at.leaves};
    SyncHarness h(dir.path(), config);
    h.start();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    for (std::uint32_t height : heights_asked(a, *chain)) EXPECT_GT(height, 120u);
    auto below = h.chain_state->get_disk_block_header(chain->at(60).hash);
    ASSERT_TRUE(below);
    EXPECT_EQ(below->state(), chain::DiskBlockHeader::State::AssumedValid);
}

// Archive personas through the proxy, so that a liar can be banned. Their answers are slow
// enough that every persona is ready before the selector compares tips.
struct Archive {
    const char* name;
    Profile profile;
    std::uint64_t services = bridge::kBridgeServices;
};

Profile lying(StateLie lie, std::optional<std::uint32_t> from = std::nullopt, std::uint8_t salt = 1) {
    Profile p;
    p.state_lie = lie;
    p.lie_from = from;
    p.lie_salt = salt;
    p.delay = 40ms;
    return p;
}
Profile honest() {
    Profile p;
    p.delay = 40ms;
    return p;
}

struct AccumulatorRow {
    const char* name;
    std::vector<Archive> personas;
    std::vector<bool> banned;
    bool assumed;  // the chain was taken as valid up to the agreed state
};

class PeerAccumulators : public ::testing::TestWithParam<AccumulatorRow> {};

TEST_P(PeerAccumulators, LiarsAreBannedAndTheChainEndsOnTheBridgeState) {
    const AccumulatorRow& row = GetParam();
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    std::vector<const bridge::Persona*> personas;
    for (const Archive& p : row.personas) personas.push_back(&bridge.add(chain, persona(p.name, p.profile, p.services)));
    tarvenix::testing::TempDir dir;
    write_peers_file(dir.path(), personas);
    UtreexoNodeConfig config = through_proxy(bridge);
    config.compare_peer_accumulators = true;
    SyncHarness h(dir.path(), config);
    h.start({10ms, 10ms}, true);
    // The book takes a ban when the banned peer's disconnection is handled, which may come
    // after the download is over: the node runs on until the book holds only the others.
    const auto not_banned = static_cast<std::size_t>(std::count(row.banned.begin(), row.banned.end(), false));
    EXPECT_TRUE(eventually([&] {
        return h.chain_state->ibd_state().tag == chain::IbdState::Tag::Synced &&
               h.addresses_not_banned(ReachableNetwork::TorV3) == not_banned;
    }));
    h.kill->set();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    for (std::size_t i = 0; i < personas.size(); ++i) {
        const auto state = saved_state(dir.path(), *personas[i]);
        ASSERT_TRUE(state) << row.personas[i].name;
        EXPECT_EQ(state->kind() == AddressState::Kind::Banned, row.banned[i]) << row.personas[i].name;
    }
    std::size_t blocks = 0;
    for (const bridge::Persona* p : personas) blocks += heights_asked(*p, *chain).size();
    if (row.assumed) EXPECT_LE(blocks, 1u) << "only the block the search checks";
    else EXPECT_GE(blocks, chain->height());
}

INSTANTIATE_TEST_SUITE_P(
    Searches, PeerAccumulators,
    ::testing::Values(
        AccumulatorRow{"Agreeing", {{"one", honest()}, {"two", honest()}}, {false, false}, true},
        AccumulatorRow{"LiarFromHeight90",
                       {{"liar", lying(StateLie::WrongRoot, 90)}, {"honest", honest()}},
                       {true, false},
                       true},
        AccumulatorRow{"HonestFirstLiarSecond",
                       {{"honest", honest()}, {"liar", lying(StateLie::WrongRoot, 130)}},
                       {false, true},
                       true},
        AccumulatorRow{"Malformed", {{"garbled", lying(StateLie::Malformed)}, {"honest", honest()}}, {true, false}, true},
        AccumulatorRow{"BothLyingApart",
                       {{"first", lying(StateLie::WrongRoot, std::nullopt, 1)},
                        {"second", lying(StateLie::WrongRoot, std::nullopt, 2)},
                        {"plain", {}, bridge::kBridgeServices & ~std::uint64_t{0x2000}}},
                       {true, true, false},
                       false}),
    [](const auto& info) { return std::string(info.param.name); });


// Personas on three branches of one chain: the node ends on the heaviest whatever the order
// in which they answer, and asks nothing of the lighter branch's own blocks. The personas on
// other branches answer "notfound" for the blocks above the fork point, and say nothing to
// requests for their proofs.
struct ForkRow {
    const char* name;
    std::vector<int> branches;  // 0 the base chain, 1 the heavier fork, 2 the lighter one
};

class Forks : public ::testing::TestWithParam<ForkRow> {};

TEST_P(Forks, TheNodeEndsOnTheHeaviestBranch) {
    const auto base = spending_chain();
    const auto heavier = std::make_shared<const bridge::Chain>(base->fork(144, 9, 1));
    const auto lighter = std::make_shared<const bridge::Chain>(base->fork(147, 2, 2));
    const std::shared_ptr<const bridge::Chain> chains[] = {base, heavier, lighter};
    bridge::Bridge bridge;
    std::vector<const bridge::Persona*> personas;
    for (int b : GetParam().branches)
        personas.push_back(&bridge.add(chains[b], persona("branch" + std::to_string(personas.size()))));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), connect_to(personas));
    h.start();
    ASSERT_TRUE(h.warp_through_selection(personas));
    ASSERT_TRUE(h.wait_end_warping());
    expect_synced_to(*h.chain_state, *heavier);
    for (const bridge::Persona* p : personas)
        for (std::uint32_t height : heights_asked(*p, *lighter))
            EXPECT_LE(height, 147u) << "a block of the lighter branch was asked for";
}

INSTANTIATE_TEST_SUITE_P(Personas, Forks,
                         ::testing::Values(ForkRow{"One", {1}}, ForkRow{"Three", {0, 2, 1}},
                                           ForkRow{"HeavierFirst", {1, 0, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Selection, BatchOf2000WithAnInvalidFifthHeaderBansTheSenderAndKeepsFour) {
    const auto chain = bridge::testing::test_chain(5, 0, 2000);
    bridge::Bridge bridge;
    Profile bad;
    bad.bad_header = 5;
    bridge::Persona& liar = bridge.add(chain, persona("liar", bad));
    tarvenix::testing::TempDir dir;
    write_peers_file(dir.path(), {&liar});
    SyncHarness h(dir.path(), through_proxy(bridge));
    h.start();
    ASSERT_TRUE(liar.log().wait_for(bridge::Direction::Out, "headers"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (liar.connections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(liar.connections(), 0u);
    EXPECT_EQ(h.chain_state->get_best_block().first, 4u);
    EXPECT_EQ(h.chain_state->get_best_block().second, chain->at(4).hash);
    h.kill->set();
    ASSERT_TRUE(h.wait_end());
    EXPECT_EQ(saved_state(dir.path(), liar)->kind(), AddressState::Kind::Banned);
}

// A persona that completes its handshake but never answers "getheaders": after two passes
// of the selector it counts as done, so the node goes on. (Which peers are let go for it is
// in the selector's own tests: over the bridge the warps also end connections by time-out.)
TEST(Selection, PersonaThatNeverAnswersHeadersIsDoneAfterTwoPokes) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    Profile mute;
    mute.ignore_getheaders = true;
    Profile slow;
    slow.delay = 20ms;
    bridge::Persona& silent = bridge.add(chain, persona("silent", mute));
    bridge::Persona& answering = bridge.add(chain, persona("answering", slow));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), connect_to({&silent, &answering}));
    h.start({10ms, 10ms}, true);
    ASSERT_TRUE(h.warp_through_selection({&silent, &answering}));
    // The warps of the selection may end connections by time-out with blocks asked of them
    // and nobody else ready: those requests wait for the sweep.
    ASSERT_TRUE(h.wait_synced_warping());
    EXPECT_GE(silent.log().count(bridge::Direction::In, "getheaders"), 2u);
    EXPECT_EQ(h.chain_state->get_best_block().second, chain->tip().hash);
}

// Messages of other personas arriving while the liar search waits on its two archive
// personas are handled after it, and cost the honest ones nothing.
TEST(Selection, StrayMessagesDuringTheLiarSearchCostNoHonestPersonaABan) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& liar = bridge.add(chain, persona("liar", lying(StateLie::WrongRoot, 90)));
    bridge::Persona& truthful = bridge.add(chain, persona("truthful", honest()));
    bridge::Persona& chatty = bridge.add(chain, persona("chatty", {}, bridge::kBridgeServices & ~std::uint64_t{0x2000}));
    tarvenix::testing::TempDir dir;
    write_peers_file(dir.path(), {&liar, &truthful, &chatty});
    UtreexoNodeConfig config = through_proxy(bridge);
    config.compare_peer_accumulators = true;
    SyncHarness h(dir.path(), config);
    h.start({10ms, 10ms}, true);
    // The first probe of the search is the second state request.
    ASSERT_TRUE(truthful.log().wait_for(bridge::Direction::In, "getcfilters", 30s, 2));
    std::array<bitcoin::uint256, 3> hashes{chain->at(3).hash, chain->at(4).hash, chain->tip().hash};
    for (int i = 0; i < 3; ++i) {
        chatty.push_headers(140);
        chatty.push_block_inv(hashes);
        truthful.push_headers(145);
        std::this_thread::sleep_for(5ms);
    }
    // On until the liar's ban is in the book (once its disconnection is handled).
    EXPECT_TRUE(eventually([&] {
        return h.chain_state->ibd_state().tag == chain::IbdState::Tag::Synced &&
               h.addresses_not_banned(ReachableNetwork::TorV3) == 2;
    }));
    h.kill->set();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    EXPECT_EQ(saved_state(dir.path(), liar)->kind(), AddressState::Kind::Banned);
    EXPECT_NE(saved_state(dir.path(), truthful)->kind(), AddressState::Kind::Banned);
    EXPECT_NE(saved_state(dir.path(), chatty)->kind(), AddressState::Kind::Banned);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
