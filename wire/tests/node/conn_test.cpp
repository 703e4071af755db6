// Connection management on the node's own tables. Every address dialled here is an onion
// address without a proxy or a closed loopback port, so no attempt leaves the machine.
#include <gtest/gtest.h>

#include "node_test_support.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;

// Calls routable() with the numbers from `from` up to, not including, `from + count`: 100 and 10
// give 100 to 109. Tests keep their ranges apart so that a dialled address can be traced to the
// call that put it in the book.
void fill_book(NodeCore& node, std::uint32_t from, std::uint32_t count, std::uint64_t services) {
    std::vector<LocalAddress> entries;
    for (std::uint32_t i = from; i < from + count; ++i) entries.push_back(routable(i, services));
    node.address_man.push_addresses(entries);
}

// The node's inbound queue as the phase loop would take it.
std::size_t handle_waiting(NodeCore& node) {
    // Takes without waiting, so an answer still on its way from another thread is not seen and the
    // caller has to poll. It is for harnesses that were not started; otherwise the node task would
    // be reading the same queue.
    std::size_t handled = 0;
    while (auto item = node.node_rx.try_receive()) {
        (void)node.handle_notification(std::move(*item));
        ++handled;
    }
    return handled;
}

TEST(Connections, IdsGrowPerAttemptAndOnionsWithoutProxyTimeOutAsFailed) {
    EngineHarness<> h;
    NodeCore& node = h.core();
    fill_book(node, 1, 3, kPeerServices);
    // One book entry for each attempt, since an address already in `peers` is refused.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.create_connection(PeerConnectionKind::regular(0)));
    EXPECT_EQ(node.next_peer_id, 3u);
    // A fresh node numbers from zero, so the attempts hold 0, 1 and 2. Each is in two tables at
    // once: `peers`, and `inflight` as a connect request under the same id.
    for (PeerId id : {0u, 1u, 2u}) {
        ASSERT_TRUE(node.peers.contains(id));
        EXPECT_EQ(node.peers.at(id).state, PeerStatus::Awaiting);
        EXPECT_TRUE(node.inflight.contains(InflightRequests::connect(id)));
    }
    h.clock.advance(10s);
    node.check_for_timeout();
    EXPECT_EQ(node.peers.size(), 3u) << "ten whole seconds are not past";
    h.clock.advance(1s);
    node.check_for_timeout();
    EXPECT_TRUE(node.peers.empty());
    // The sweep has to settle the book as well as the peer table, or the entries would keep the
    // state they had while being dialled.
    for (const LocalAddress& a : node.address_man.get_all_addresses())
        EXPECT_EQ(a.state.kind(), AddressState::Kind::Failed);
}

TEST(Connections, AnAddressAlreadyDialledIsNotDialledAgain) {
    EngineHarness<> h;
    NodeCore& node = h.core();
    fill_book(node, 1, 1, kPeerServices);
    ASSERT_TRUE(node.create_connection(PeerConnectionKind::regular(0)));
    // Its book entry has changed since; a feeler may still pick it.
    h.clock.advance(2s);
    // The book has one entry, so the second attempt can pick nothing else.
    auto again = node.create_connection(PeerConnectionKind::of(Kind::Feeler));
    ASSERT_FALSE(again);
    // This error, not NoAddressesAvailable, shows that the book did offer the entry and that the
    // look into `peers` refused it.
    EXPECT_EQ(again.error().kind(), WireError::Kind::PeerAlreadyExists);
    EXPECT_EQ(node.peers.size(), 1u);
}

TEST(Connections, EmptyBookAddsBuiltInPeersUnlessManual) {
    UtreexoNodeConfig config = regtest_config();
    config.network = bitcoin::Network::Bitcoin;  // a network with built-in peers
    EngineHarness<> h(config);
    NodeCore& node = h.core();
    // The manual attempt comes first, while the book is still empty, to show that it adds nothing.
    // The regular one then fails with the same error but leaves the book filled.
    EXPECT_EQ(node.create_connection(PeerConnectionKind::of(Kind::Manual)).error().kind(),
              WireError::Kind::NoAddressesAvailable);
    EXPECT_EQ(node.address_man.size(), 0u);
    EXPECT_EQ(node.create_connection(PeerConnectionKind::regular(0)).error().kind(),
              WireError::Kind::NoAddressesAvailable);
    EXPECT_GT(node.address_man.size(), 0u);
    // The call that adds the built-in peers dials none of them itself.
    EXPECT_TRUE(node.peers.empty());
    // A feeler pass that fails at once still counts as a pass.
    EngineHarness<> empty;
    // Without this step `last_feeler` could equal `startup_time` even after a pass, and the
    // comparison below would prove nothing.
    empty.clock.advance(5s);
    empty.core().open_feeler_connections();
    EXPECT_TRUE(empty.core().peers.empty());
    EXPECT_GT(empty.core().last_feeler, empty.core().startup_time);
}

TEST(Connections, ConnectListIsAllThatIsDialledAndAlwaysManual) {
    UtreexoNodeConfig config = regtest_config();
    config.connect = {"127.0.0.1:1", "127.0.0.1:2"};
    // Seeding stays allowed, so that an unchanged `last_dns_seed_call` is due to the connect list
    // and not to this setting.
    config.disable_dns_seeds = false;
    EngineHarness<> h(config);
    NodeCore& node = h.core();
    // Decoys: a dial to one of these would show up below as an address other than 127.0.0.1.
    fill_book(node, 1, 5, kPeerServices);
    node.open_feeler_connections();
    EXPECT_TRUE(node.peers.empty());

    // A feeler is asked for, yet the attempt takes a connect entry and is recorded as Manual,
    // which the loop below checks.
    ASSERT_TRUE(node.create_connection(PeerConnectionKind::of(Kind::Feeler)));
    ASSERT_EQ(node.peers.size(), 1u);
    // Longer than the hour between DNS seedings, so seeding would be due if the connect list did
    // not rule it out.
    h.clock.advance(2h);
    const auto dns_before = node.last_dns_seed_call;
    ASSERT_TRUE(node.maybe_open_connection(0));
    EXPECT_EQ(node.peers.size(), 2u) << "one call for the one connect entry not yet dialled";
    ASSERT_TRUE(node.maybe_open_connection(0));
    EXPECT_EQ(node.peers.size(), 2u);
    for (const auto& [id, view] : node.peers) {
        EXPECT_EQ(view.kind.kind, Kind::Manual);
        EXPECT_EQ(view.address.address.address, AddrV2::ipv4({127, 0, 0, 1}));
    }
    EXPECT_EQ(node.last_dns_seed_call, dns_before);
    EXPECT_FALSE(node.fixed_addresses_added);
}

TEST(Connections, UpkeepEvictsForAUtreexoPeerThenDialsForIt) {
    EngineHarness<> h;
    NodeCore& node = h.core();
    std::vector<TestPeer> peers;
    // Ten peers reach the running context's target, and none offers 0x1000: 0x409 & 0x1000 is 0. A
    // peer with that service can therefore get in only after one of these has left.
    for (int i = 0; i < 10; ++i) peers.push_back(add_peer(node, PeerConnectionKind::regular(0), 0x409));
    fill_book(node, 100, 10, kPeerServices);
    // Ids from here on belong to new dials, which tells them from the ten peers above.
    const PeerId next = node.next_peer_id;

    node.maintain_connections();
    std::size_t evicted = 0;
    std::optional<std::size_t> which;
    for (std::size_t i = 0; i < peers.size(); ++i)
        if (peers[i].count<node_request::Shutdown>(peers[i].drain()) == 1) {
            ++evicted;
            which = i;
        }
    EXPECT_EQ(evicted, 1u);
    EXPECT_EQ(node.next_peer_id, next) << "the evicted peer counts until its disconnection";

    // The test plays the peer's task: it reports the disconnection that follows the shutdown
    // request, and only then is the slot free.
    ASSERT_TRUE(node.handle_disconnection(peers[*which].id, peers[*which].address_id));
    h.clock.advance(11s);
    node.maintain_connections();
    std::size_t for_utreexo = 0;
    for (const auto& [id, view] : node.peers)
        if (id >= next && view.kind.kind == Kind::Regular && view.kind.services == 0x1000) ++for_utreexo;
    // One slot came free, but a single pass starts four attempts for the service.
    EXPECT_EQ(for_utreexo, 4u);
}

TEST(Connections, TenReadyPeersStillDialAddedPeers) {
    EngineHarness<> h;
    NodeCore& node = h.core();
    for (int i = 0; i < 10; ++i) add_peer(node, PeerConnectionKind::regular(0));
    // These entries, 100 to 104, must stay undialled. The added peer is number 50, outside that
    // range, so it cannot come from the book.
    fill_book(node, 100, 5, kPeerServices);
    node.added_peers.push_back(AddedPeerInfo{routable(50).address, true});
    const PeerId next = node.next_peer_id;
    ASSERT_TRUE(node.maybe_open_connection(0));
    // Just one id is used up: the added peer is dialled past the full target and nothing else is.
    EXPECT_EQ(node.next_peer_id, next + 1);
    EXPECT_EQ(node.peers.at(next).kind.kind, Kind::Manual);
}

TEST(Connections, DnsSeedingRunsOnTheBlockingPoolAtMostHourly) {
    // Atomic because the resolver runs on a runtime thread. It is declared before the harness,
    // whose destructor shuts the runtime down, so a late lookup still finds it.
    std::atomic<int> lookups{0};
    UtreexoNodeConfig config = regtest_config();
    config.disable_dns_seeds = false;
    EngineHarness<> h(config, [&](NodeEnv& env) {
        env.dns_seeds = std::vector<DnsSeed>{DnsSeed{"seed.test", 0}};
        env.resolver = [&](const std::string& host) -> std::optional<std::vector<IpAddress>> {
            EXPECT_EQ(host, "seed.test");
            // The name given to the harness's runtime threads; a lookup made directly on the test
            // thread would fail here.
            EXPECT_NE(rt::current_thread_name().find("tvx-engine-test"), std::string::npos);
            ++lookups;
            return std::vector<IpAddress>{boost::asio::ip::make_address("1.2.3.4")};
        };
    });
    NodeCore& node = h.core();
    h.clock.advance(3600s);
    // The clock does not jump between the two calls, so the second falls within the hour of the
    // first and must not look up again.
    ASSERT_TRUE(node.maybe_open_connection(0));
    ASSERT_TRUE(node.maybe_open_connection(0));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t handled = 0;
    // The answer comes back through the node's queue, and as the node was not started, the test
    // has to drain it. The deadline is in real time because the lookup runs on a real thread.
    while (handled == 0 && std::chrono::steady_clock::now() < deadline) {
        handled = handle_waiting(node);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(handled, 1u);
    EXPECT_EQ(lookups.load(), 1);
    const auto all = node.address_man.get_all_addresses();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const LocalAddress& a) {
        return a.address.address == AddrV2::ipv4({1, 2, 3, 4});
    }));
}

TEST(Connections, AnchorsAreDialledAsUtreexoRegularPeers) {
    EngineHarness<> h;
    NodeCore& node = h.core();
    const std::vector<LocalAddress> anchors = {routable(1), routable(2)};
    node.dial_anchors(anchors);
    ASSERT_EQ(node.peers.size(), 2u);
    // Ids follow the order of the list, so peer 0 is the first anchor. The anchors were not put in
    // the book; the call dials what it is given.
    EXPECT_EQ(node.peers.at(0).address, anchors[0]);
    EXPECT_EQ(node.peers.at(1).kind, PeerConnectionKind::regular(0x1000));
}

TEST(Connections, AnchorsAndPeersFilesAreWrittenWholeWithTheirMode) {
    EngineHarness<> h;
    NodeCore& node = h.core();
    const auto anchors = h.dir.path() / "anchors.json";
    ASSERT_TRUE(node.save_anchors());
    EXPECT_FALSE(std::filesystem::exists(anchors)) << "no ready Utreexo peer: nothing written";
    add_peer(node, PeerConnectionKind::regular(0));
    ASSERT_TRUE(node.save_anchors());
    Rng rng(1);
    auto read = read_addresses_file(anchors, rng);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 1u);

    // The umask takes bits away from a new file's mode: with 022, a requested 0666 would become
    // 0644. Zero lets the requested mode show. The mask belongs to the whole process, hence it is
    // put back right after the save.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(node.save_peers());
    ::umask(old_mask);
    const auto perms = std::filesystem::status(h.dir.path() / "peers.json").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0666));

    // A save that cannot complete leaves the previous file as it was.
    const auto before = std::filesystem::file_size(h.dir.path() / "peers.json");
    // A directory under the temporary name keeps the save from creating its file there, so it
    // stops before the old file is replaced. The three entries added next would change the size if
    // the save went through.
    std::filesystem::create_directory(h.dir.path() / "peers.json.tmp");
    fill_book(node, 10, 3, kPeerServices);
    EXPECT_FALSE(node.save_peers());
    EXPECT_EQ(std::filesystem::file_size(h.dir.path() / "peers.json"), before);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
