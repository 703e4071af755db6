// Chain selection end to end: the heavier fork wins, an assumed accumulator skips the blocks
// below it, and archive personas' accumulator states are compared, liars banned.
#include <gtest/gtest.h>

#include "sync_harness.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using bridge::Profile;
using bridge::StateLie;

// Heights whose blocks a persona was asked for.
std::vector<std::uint32_t> heights_asked(const bridge::Persona& persona, const bridge::Chain& chain) {
    std::vector<std::uint32_t> out;
    for (const auto& e : persona.log().entries()) {
        if (e.direction != bridge::Direction::In || e.command != "getdata") continue;
        auto decoded = decode_payload(e.command, e.payload);
        if (!decoded) continue;
        for (const Inventory& item : std::get<GetDataMsg>(*decoded).value)
            if (auto h = chain.height_of(item.hash)) out.push_back(*h);
    }
    return out;
}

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
    h.start();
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

}  // namespace
}  // namespace tarvenix::wire::node::testing
