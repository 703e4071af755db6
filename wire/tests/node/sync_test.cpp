// Block sync end to end against bridge personas: the node selects the chain, downloads
// blocks and proofs, and ends Synced with the bridge's accumulator.
#include <gtest/gtest.h>

#include "sync_harness.hpp"
#include "test_chain.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using bridge::PersonaOptions;

PersonaOptions persona(std::string name, bridge::Profile profile = {}) {
    PersonaOptions o;
    o.name = std::move(name);
    o.profile = profile;
    return o;
}

void expect_synced_to(const chain::ChainState& chain, const bridge::Chain& expected) {
    EXPECT_EQ(chain.get_best_block().second, expected.tip().hash);
    const auto validated = chain.get_validation_index();
    ASSERT_TRUE(validated);
    EXPECT_EQ(*validated, expected.height());
    EXPECT_EQ(chain.ibd_state().tag, chain::IbdState::Tag::Synced);
    EXPECT_EQ(chain.acc().leaves, expected.tip().leaves);
    EXPECT_EQ(chain.acc().roots, expected.tip().roots);
}

TEST(BlockSync, FreshNodeSyncsFromPersonasAndEndsSynced) {
    const auto chain = bridge::testing::test_chain(3, 4, 150);
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    bridge::Persona& b = bridge.add(chain, persona("beta"));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), connect_to({&a, &b}));
    h.start();
    ASSERT_TRUE(h.wait_end());
    EXPECT_TRUE(h.handed_over);
    expect_synced_to(*h.chain_state, *chain);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
