// The whole road: a fresh node syncs a long chain full of key spends of every kind from
// personas that disagree on the tip, is stopped in the middle and restarted on its store,
// then killed in the middle in a process of its own and reopened, and ends Synced on the
// heaviest chain with the bridge's accumulator.
#include <gtest/gtest.h>

#include "peer_support/child_process.hpp"
#include "sync_harness.hpp"

namespace tarvenix::wire::node::testing {
namespace {

TEST(Road, FreshNodeSyncsALongChainThroughAStopAndAKill) {
    // Two lighter branches near the tip (below it every persona serves the same blocks, so
    // that no request waits on a persona that cannot answer it before the last leg). Forks
    // taken at the tip are copies: nothing is built twice.
    bridge::Chain growing(bridge::ChainOptions{23, 4});
    growing.extend(1990);
    const auto stale = std::make_shared<const bridge::Chain>(growing.fork(1990, 6, 1));
    growing.extend(5);
    const auto lighter = std::make_shared<const bridge::Chain>(growing.fork(1995, 3, 2));
    growing.extend(5);
    const auto chain = std::make_shared<const bridge::Chain>(std::move(growing));
    std::size_t spends = 0;
    for (const bridge::BlockRecord& r : chain->blocks()) spends += r.leaf_data.size();
    ASSERT_GT(spends, 2000u);

    bridge::Bridge bridge;
    bridge::Persona& first = bridge.add(chain, persona("first"));
    bridge::Persona& old = bridge.add(stale, persona("old"));
    bridge::Persona& near = bridge.add(lighter, persona("near"));
    bridge::Persona& second = bridge.add(chain, persona("second"));
    const std::vector<const bridge::Persona*> personas{&first, &old, &near, &second};
    tarvenix::testing::TempDir dir;

    std::uint32_t stopped_at = 0;
    {
        SyncHarness h(dir.path(), connect_to(personas));
        h.start();
        ASSERT_TRUE(h.warp_through_selection(personas));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (h.chain_state->get_validation_index().value_or(0) < 700 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        h.kill->set();
        ASSERT_TRUE(h.wait_end());
        EXPECT_FALSE(h.handed_over);
        EXPECT_EQ(h.chain_state->get_best_block().second, chain->tip().hash) << "the selector chose the heaviest";
        stopped_at = *h.chain_state->get_validation_index();
        ASSERT_GE(stopped_at, 700u);
        ASSERT_LT(stopped_at, 1400u);
    }

    std::vector<std::size_t> marks;
    for (const bridge::Persona* p : personas) marks.push_back(p->log().entries().size());
    {
        std::vector<std::string> args{TVX_SYNC_CHILD, dir.path().string()};
        for (const bridge::Persona* p : personas) args.push_back(std::to_string(p->port()));
        tarvenix::testing::Child child(args);
        for (std::string line = child.line();; line = child.line()) {
            ASSERT_FALSE(line.empty() || line == "done") << "the child ended before the kill";
            if (std::stoul(line.substr(line.find(' ') + 1)) >= 1400) break;
        }
    }  // SIGKILL
    // The restarted node went on from its store: it asked for nothing it had validated.
    for (std::size_t i = 0; i < personas.size(); ++i)
        for (std::uint32_t height : heights_asked(*personas[i], *chain, marks[i]))
            EXPECT_GT(height, stopped_at) << "validated twice";

    SyncHarness again(dir.path(), connect_to(personas));
    again.start();
    ASSERT_TRUE(again.warp_through_selection(personas));
    ASSERT_TRUE(again.wait_end_warping());
    expect_synced_to(*again.chain_state, *chain);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
