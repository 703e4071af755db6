// Building a node, its configuration, and the value types it keys its tables by.
#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace tarvenix::wire::node::testing {
namespace {

// Hands back the Result of create itself, so one helper serves the tests that expect a node and
// those that expect a refusal. The environment holds plain pointers to the harness's runtime and
// clock, so `h` must outlive the returned node.
Result<NodeCommon<chain::ChainState>, WireError> build(EngineHarness<>& h, std::vector<std::string> connect) {
    UtreexoNodeConfig config = regtest_config();
    config.connect = std::move(connect);
    NodeEnv env;
    env.runtime = &h.runtime;
    env.clock = &h.clock;
    // Gives no addresses for any name, so a connect entry has to parse as a literal address and
    // the tests need no DNS.
    env.resolver = [](const std::string&) { return std::optional<std::vector<IpAddress>>(); };
    return NodeCommon<chain::ChainState>::create(std::move(config), h.chain_state,
                                                 domain::SharedMempool(std::make_unique<tarvenix::testing::MapMempool>()),
                                                 nullptr, h.kill, AddressMan(Rng(1)), std::move(env));
}

TEST(NodeState, ConnectEntriesEqualAfterParsingMakeOnePeer) {
    EngineHarness<> h;
    // The second entry has no port and takes 18444, which makes it equal to the first: three
    // entries, two peers, in the order given.
    auto node = build(h, {"127.0.0.1:18444", "127.0.0.1", "127.0.0.2:18445"});
    ASSERT_TRUE(node) << node.error().to_string();
    ASSERT_EQ(node->fixed_peers.size(), 2u);
    EXPECT_EQ(node->fixed_peers[0].address.to_string(), "127.0.0.1:18444");
    EXPECT_EQ(node->fixed_peers[1].address.to_string(), "127.0.0.2:18445");
    // Filters start from the genesis block, height 0 of the harness's chain.
    EXPECT_EQ(node->last_filter, *h.chain_state->get_block_hash(0));
    EXPECT_EQ(node->last_block_request, 0u);
    EXPECT_EQ(node->max_banscore, 100u);
}

TEST(NodeState, BadConnectEntryFailsConstruction) {
    EngineHarness<> h;
    auto node = build(h, {"127.0.0.1:18444", "not an address:x"});
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind(), WireError::Kind::InvalidAddress);
    // Comparing the text as well pins the cause: the `x` after the colon is refused as a port,
    // before any complaint about the host.
    EXPECT_EQ(node.error().to_string(), WireError(BitcoinSocketAddrError::InvalidPort).to_string());
}

TEST(NodeState, DefaultConfiguration) {
    const UtreexoNodeConfig c;
    EXPECT_EQ(c.datadir, ".tarvenix-node");
    EXPECT_EQ(c.user_agent, "tarvenix:0.6.0");
    EXPECT_EQ(c.max_banscore, 100u);
    EXPECT_TRUE(c.allow_v1_fallback);
    EXPECT_FALSE(c.cfilters || c.backfill || c.disable_dns_seeds || c.compare_peer_accumulators);
    EXPECT_TRUE(c.connect.empty());
    EXPECT_FALSE(c.proxy || c.assume_utreexo || c.filter_start_height);
    EXPECT_EQ(c.network, bitcoin::Network::Bitcoin);
}

TEST(NodeState, HasAnyService) {
    struct Row {
        std::uint64_t offered;
        std::vector<std::uint64_t> sets;
        bool expected;
    };
    // A set matches when all its bits are offered, and one matching set is enough. 0x1009 holds
    // 0x1000, 0x8 and 0x1, so {0x1000, 0x40} matches by its first set, while 0x1040 also needs
    // 0x40 and fails. No sets match nothing, but a set of 0 is contained even in 0.
    const Row rows[] = {
        {0x1009, {0x1000, 0x40}, true},
        {0x1009, {0x1040}, false},
        {0x1009, {}, false},
        {0x0, {0x0}, true},
    };
    for (const Row& row : rows) {
        LocalPeerView view({}, loopback(1), PeerConnectionKind{}, rt::SteadyTime{});
        view.services = row.offered;
        EXPECT_EQ(view.has_any_service(row.sets), row.expected) << std::hex << row.offered;
    }
}

TEST(NodeState, InflightKeysByKindAndPayload) {
    bitcoin::uint256 a, b;
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    InflightMap map;
    map[InflightRequests::blocks(a)] = {};
    map[InflightRequests::blocks(b)] = {};
    map[InflightRequests::headers()] = {};
    map[InflightRequests::headers()] = {};
    map[InflightRequests::connect(1)] = {};
    map[InflightRequests::utreexo_state(1)] = {};
    // Six assignments leave five entries: the two headers() keys are equal, the block keys differ
    // by hash, and connect(1) and utreexo_state(1) share a payload but differ in kind.
    EXPECT_EQ(map.size(), 5u);
}

TEST(NodeState, UserRequestsCompareAndHashByKindAndPayload) {
    bitcoin::uint256 a;
    a.bytes[0] = 1;
    const UserRequestHash hash;
    EXPECT_EQ(UserRequest(user_request::Block{a}), UserRequest(user_request::Block{a}));
    EXPECT_EQ(hash(user_request::Block{a}), hash(user_request::Block{a}));
    EXPECT_NE(UserRequest(user_request::Block{a}), UserRequest(user_request::UtreexoProof{a}));
    // Both requests carry the same hash, so the difference can come from the kind alone.
    EXPECT_NE(hash(user_request::Block{a}), hash(user_request::UtreexoProof{a}));
    EXPECT_NE(hash(user_request::Ping{}), hash(user_request::GetPeerInfo{}));
}

TEST(NodeState, PhaseChangeMovesTheCommonState) {
    EngineHarness<ContextKind::ChainSelector> h;
    auto& before = *h.node;
    EXPECT_EQ(before.common.context, ContextKind::ChainSelector);
    EXPECT_EQ(before.common.policy().request_timeout, std::chrono::seconds(60));
    // A value set by hand, so finding 42 after the change shows that the state was moved and not
    // built anew.
    before.common.next_peer_id = 42;
    // `into` consumes the node, so `before` must not be read after this line.
    auto next = std::move(before).into(TestContext<ContextKind::SwiftSync>{h.control});
    EXPECT_EQ(next.common.next_peer_id, 42u);
    EXPECT_EQ(next.common.context, ContextKind::SwiftSync);
    EXPECT_EQ(next.common.policy().peer_target, 30u);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing

namespace tarvenix::wire::node::testing {
namespace {

// A phase whose tick fails unexpectedly.
struct ThrowingContext {
    static constexpr ContextKind kKind = ContextKind::Running;
    rt::Duration tick_period() const { return 1ms; }
    rt::Task<rt::LoopControl> tick(NodeCore&) {
        throw std::runtime_error("broken invariant of a phase");
        // Never reached, but a co_return in the body is what makes tick a coroutine; without it
        // this would be a plain function that throws in the call.
        co_return rt::LoopControl::Continue;
    }
    rt::Task<void> handle_message(NodeCore&, node_notification::FromPeer) { co_return; }
};

// Takes the node by value so that the coroutine owns it for the whole phase. `done` is a reference
// and must outlive the task.
rt::Task<void> run_and_report(UtreexoNode<chain::ChainState, ThrowingContext> node, std::promise<PhaseEnd>& done) {
    done.set_value(co_await run_phase(node));
}

TEST(NodeState, UnexpectedExceptionTakesThePhaseFailurePath) {
    EngineHarness<> h;
    auto node = std::move(*h.node).into(ThrowingContext{});
    std::promise<PhaseEnd> done;
    auto ended = done.get_future();
    h.runtime.spawn(run_and_report(std::move(node), done));
    // The bounded wait comes before get(), which would block forever if the phase swallowed the
    // exception and went on ticking.
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), PhaseEnd::Failed);
    EXPECT_TRUE(h.kill->is_set());
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
