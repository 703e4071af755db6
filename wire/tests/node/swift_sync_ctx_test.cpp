// SwiftSync on the node's own tables: users' block requests, the 30-peer rules of the
// handshake and the upkeep, the request window and the stall.
#include <gtest/gtest.h>

#include "phase_test_support.hpp"
#include "test_chain.hpp"
#include "wire/p2p_wire/node/swift_sync_ctx.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;
using Harness = EngineHarness<ContextKind::SwiftSync>;

// The fixture accepts headers up to kStop + 5, so the best header lies above the stop height and a
// test can tell which of the two limits the requests.
constexpr std::uint32_t kStop = 20;

std::shared_ptr<const bridge::Chain> short_chain() { return bridge::testing::test_chain(9, 0, 60); }

// Gives each height from 1 to `stop` a list with nothing in it. The tests here look at requests
// and peers, not at what the hints say.
kessor::Hints empty_hints(std::uint32_t stop) {
    kessor::Hints hints;
    hints.stop_height = stop;
    for (std::uint32_t h = 1; h <= stop; ++h) hints.lists.emplace(h, kessor::EliasFano{});
    return hints;
}

struct SwiftSyncTest : ::testing::Test {
    SwiftSyncTest() : swift(h.chain_state, empty_hints(kStop), 10ms) {
        accept_headers(h, *short_chain(), 1, kStop + 5);
    }
    // The order of these three members matters: `node` refers into `h`, and `swift` is built from
    // its chain state, so `h` has to be constructed first and destroyed last.
    Harness h;
    NodeCore& node = h.core();
    SwiftSync swift;

    // Stand-ins for `n` outstanding block requests.
    void outstanding(std::size_t n, PeerId peer) {
        // The index in the two low bytes keeps the made-up hashes distinct beyond 256 entries. The
        // 0xee in the last byte marks them, so a test can later erase these entries and no others.
        for (std::size_t i = 0; i < n; ++i) {
            bitcoin::uint256 other;
            other.bytes[0] = static_cast<std::uint8_t>(i);
            other.bytes[1] = static_cast<std::uint8_t>(i >> 8);
            other.bytes[31] = 0xee;
            node.inflight.insert_or_assign(InflightRequests::blocks(other), InflightEntry{peer, node.now()});
        }
    }
};

TEST_F(SwiftSyncTest, UsersBlockRequestsFailAtOnce) {
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0));
    auto [pending_tx, pending_rx] = rt::oneshot<NodeResponse>();
    // This request is put straight into the node's table before the start, so only `start` can be
    // what answers it. The one further down arrives after the start and goes through
    // `perform_user_request`.
    InflightUserRequest waiting{p.id, node.now(), false, {}};
    waiting.replies.push_back(std::move(pending_tx));
    node.inflight_user_requests.emplace(user_request::Block{short_chain()->at(3).hash}, std::move(waiting));
    swift.start(node);
    EXPECT_FALSE(pending_rx.blocking_receive()) << "a pending block request survived the start";

    auto [tx, rx] = rt::oneshot<NodeResponse>();
    node.perform_user_request(user_request::Block{short_chain()->at(4).hash}, std::move(tx));
    EXPECT_FALSE(rx.blocking_receive());
    EXPECT_EQ(p.count<node_request::GetBlock>(p.drain()), 0u);
    // Other requests are still answered.
    auto [count_tx, count_rx] = rt::oneshot<NodeResponse>();
    node.perform_user_request(user_request::ConnectionCount{}, std::move(count_tx));
    EXPECT_TRUE(count_rx.blocking_receive());
}

TEST_F(SwiftSyncTest, APeerKeepsItsKindUpToThirtyConnectedPeers) {
    // With the thirtieth peer the count is 30 and the kind is still kept. The 31st keeps its kind
    // through its UTREEXO service bit, while the 32nd, which lacks that bit, becomes AddrFetch.
    for (int i = 0; i < 29; ++i) add_peer(node, PeerConnectionKind::regular(0x1));
    const TestPeer thirtieth = add_peer(node, PeerConnectionKind::regular(0x1));
    EXPECT_EQ(node.peers.at(thirtieth.id).kind.kind, Kind::Regular);
    const TestPeer utreexo = add_peer(node, PeerConnectionKind::regular(service_flags::UTREEXO));
    EXPECT_EQ(node.peers.at(utreexo.id).kind.kind, Kind::Regular);
    const TestPeer plain = add_peer(node, PeerConnectionKind::regular(0x1));
    EXPECT_EQ(node.peers.at(plain.id).kind.kind, Kind::AddrFetch);
}

TEST_F(SwiftSyncTest, TheUpkeepShutsTheSlowestDownAmongThirtyPeers) {
    std::vector<TestPeer> measured;
    // The mean of these latencies is 111 / 6 = 18.5, so the three peers at 20.0 are above it as
    // well and still stay. Only the one at 31.0 is sent a Shutdown.
    for (const double latency : {10.0, 10.0, 20.0, 20.0, 20.0, 31.0})
        measured.push_back(add_peer(node, PeerConnectionKind::regular(0x1), kPeerServices, latency));
    // Peers without a measured latency bring the count to 30.
    for (int i = 0; i < 24; ++i) add_peer(node, PeerConnectionKind::regular(0x1), kPeerServices, std::nullopt);
    ASSERT_EQ(node.connected_peers(), 30u);
    EXPECT_TRUE(swift.maintain_connections(node));
    for (std::size_t i = 0; i < measured.size(); ++i)
        EXPECT_EQ(measured[i].count<node_request::Shutdown>(measured[i].drain()), i == 5 ? 1u : 0u) << i;
    // The Shutdown is only a message to the peer, whose entry is still in the table here, so a
    // newly opened connection would make this 31.
    EXPECT_EQ(node.peers.size(), 30u) << "enough peers: none opened";
}

TEST_F(SwiftSyncTest, AsksFiveAtATimeWithinTwoHundredUpToTheStopHeight) {
    swift.start(node);
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0x1));
    // Requests go out five at a time: 196 + 5 = 201 would pass the limit of 200, while 195 + 5 =
    // 200 just fits.
    outstanding(196, p.id);
    swift.refill_block_requests(node);
    EXPECT_TRUE(asked(p).empty()) << "196 outstanding";
    std::erase_if(node.inflight, [](const auto& e) { return e.first.hash.bytes[31] == 0xee; });
    outstanding(195, p.id);
    swift.refill_block_requests(node);
    const auto five = asked(p);
    ASSERT_EQ(five.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(five[i], short_chain()->at(i + 1).hash);
    EXPECT_EQ(node.last_block_request, 5u);

    // Clears the five real requests too, so that the window cannot be what limits the next refill.
    std::erase_if(node.inflight, [](const auto& e) { return e.first.kind == InflightRequests::Kind::Blocks; });
    // From 18 only heights 19 and 20 remain, although headers are known up to 25.
    node.last_block_request = kStop - 2;
    swift.refill_block_requests(node);
    EXPECT_EQ(asked(p).size(), 2u) << "only up to the stop height, not the best header";
    EXPECT_EQ(node.last_block_request, kStop);
}

TEST_F(SwiftSyncTest, AStallOpensOneExtraConnectionAndAsksForNothing) {
    swift.start(node);
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0x1));
    const LocalAddress spare = routable(900);
    node.address_man.push_addresses(std::span(&spare, 1));
    // Both connection times are set to now so that the extra connection counted below comes from
    // the stall and not from the regular upkeep.
    node.last_connection = node.last_feeler = node.now();
    // 121 seconds without a tip update count as a stall. The first tick reacts to it and asks for
    // no blocks; the second finds the count restarted and asks for the usual five.
    node.last_tip_update = node.now() - 121s;
    EXPECT_EQ(tick(h, swift), rt::LoopControl::Continue);
    const auto extras = std::count_if(node.peers.begin(), node.peers.end(),
                                      [](const auto& e) { return e.second.kind.kind == Kind::Extra; });
    EXPECT_EQ(extras, 1);
    EXPECT_TRUE(asked(p).empty());
    EXPECT_EQ(tick(h, swift), rt::LoopControl::Continue);
    EXPECT_EQ(asked(p).size(), 5u) << "the stall count starts again";
}

TEST_F(SwiftSyncTest, AnUnrequestedBlockOrProofRaisesTheSendersScore) {
    swift.start(node);
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0x1));
    // No refill has run, so block 2 was never asked for: the score goes up one step and the block
    // is not stored. The proof below names the same block and adds a second step.
    deliver(h, swift, p.id, peer_message::Block{short_chain()->at(2).block});
    EXPECT_EQ(node.peers.at(p.id).banscore, kBanScoreStep);
    EXPECT_TRUE(node.blocks.empty());
    deliver(h, swift, p.id, peer_message::UtreexoProofMsg{UtreexoProof{{}, {}, {}, short_chain()->at(2).hash}});
    EXPECT_EQ(node.peers.at(p.id).banscore, 2 * kBanScoreStep);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
