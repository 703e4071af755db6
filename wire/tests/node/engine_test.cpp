// The node engine against simulated bridge peers over loopback: connections, handshakes,
// bans, time-outs and every user request through a NodeHandle.
#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "bridge/filters.hpp"
#include "node_test_support.hpp"
#include "onion_entry.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;

// Built on the first call and then shared by the tests of this file, which is why it is handed out
// as const: a change made by one test would reach the personas of the others. The fixed seed makes
// the chain repeatable.
std::shared_ptr<const bridge::Chain> bridge_chain() {
    static const auto chain = [] {
        bridge::ChainOptions options;
        options.seed = 11;
        auto c = std::make_shared<bridge::Chain>(options);
        // Tests read blocks up to height 3 and filter headers from 1 to 3, so the chain must not
        // become shorter than that.
        c->extend(6);
        return c;
    }();
    return chain;
}

// Each port becomes a loopback entry of the connect list, in the given order. With such a list the
// node dials its entries as manual peers and leaves the book alone.
UtreexoNodeConfig connect_to(std::initializer_list<std::uint16_t> ports) {
    UtreexoNodeConfig c = regtest_config();
    for (std::uint16_t port : ports) c.connect.push_back("127.0.0.1:" + std::to_string(port));
    return c;
}

bridge::PersonaOptions persona(std::string name, const std::function<void(bridge::Profile&)>& profile = {}) {
    bridge::PersonaOptions o;
    o.name = std::move(name);
    // NETWORK_LIMITED too: the address book keeps only peers offering it with WITNESS.
    o.services = bridge::kBridgeServices | 0x400;
    // Runs after the defaults are set and may change the profile only. The check is needed because
    // calling an empty std::function throws.
    if (profile) profile(o.profile);
    return o;
}

// A mempool that keeps what it accepts, so the peer tasks can serve it on "getdata".
class KeepingMempool : public tarvenix::testing::MapMempool {
public:
    // Accepts without any check, so a transaction that spends a made-up output can be broadcast.
    // Storing by txid means that a repeat replaces its equal.
    Result<void, domain::MempoolError> accept_to_mempool(const bitcoin::Transaction& tx) override {
        txs[tx.txid()] = tx;
        return {};
    }
};


// Fills the book the way a start does: from a "peers.json" prepared in the data directory.
template <class Harness>
void load_peers_file(Harness& h, std::vector<LocalAddress> entries) {
    // Must run before start(), because it reaches into the book from the test thread. Entries go
    // through a real write and read, so they meet the same rules as a saved book.
    const auto path = h.dir.path() / "peers.json";
    ASSERT_TRUE(write_addresses_file(path, entries, h.clock.unix_now()));
    Rng rng(2);
    auto read = read_addresses_file(path, rng);
    ASSERT_TRUE(read);
    h.core().address_man.push_addresses(*read);
    // An entry the book refused would be missing here, before a later find() by id comes back
    // empty.
    ASSERT_EQ(h.core().address_man.size(), entries.size());
}

// The connect list stays empty, so peers come from the book and can be regular ones or feelers.
// The proxy is what makes the personas' onion addresses reachable.
UtreexoNodeConfig through(const bridge::SocksProxy& proxy) {
    UtreexoNodeConfig c = regtest_config();
    c.proxy = BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), proxy.port()};
    return c;
}

TEST(Engine, ManualPeerOverTheBridgeAnswersEveryUserRequest) {
    bridge::Persona served(bridge_chain(), persona("served"));
    EngineHarness<> h(connect_to({served.port()}), {}, std::make_unique<KeepingMempool>());
    h.start();
    // The step runs at the node's next tick, so the node must have been started; otherwise on_node
    // would wait out its limit and end the process.
    h.on_node([](NodeCore& n) { (void)n.maybe_open_connection(0); });
    // Waits on `peer_ids`, as `peers` already holds an attempt from the moment it is dialled.
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peer_ids.size() == 1; }));
    const NodeHandle& handle = h.handle();
    const auto& chain = *bridge_chain();

    auto peers = *h.call(handle.get_peer_info());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].kind.kind, Kind::Manual);
    EXPECT_EQ(peers[0].address.port, served.port());
    EXPECT_EQ(peers[0].user_agent, "/tarvenix-bridge:0.1/served/");
    EXPECT_EQ(peers[0].initial_height, chain.height());
    EXPECT_EQ(*h.call(handle.get_connection_count()), 1u);
    EXPECT_TRUE(*h.call(handle.ping()));
    EXPECT_TRUE(served.log().wait_for(bridge::Direction::In, "ping"));
    auto config = *h.call(handle.send_request(user_request::NodeConfig{}));
    EXPECT_EQ(std::get<node_response::NodeConfig>(config).config.connect.size(), 1u);

    // Two equal requests at once: both callers get the block.
    const bitcoin::uint256 hash = chain.at(3).hash;
    // Started with spawn_call, not call, which would wait for the first block before the second
    // request was made.
    auto first = h.spawn_call(handle.get_block(hash));
    auto second = h.spawn_call(handle.get_block(hash));
    for (auto* f : {&first, &second}) {
        ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
        auto block = f->get();
        ASSERT_TRUE(block && *block);
        EXPECT_EQ((*block)->hash(), hash);
    }
    bitcoin::uint256 unknown;
    unknown.bytes[5] = 9;
    // The call succeeds and the optional inside is empty. A request that times out gives an error
    // in the Result instead, as the next test shows.
    EXPECT_FALSE(h.call(handle.get_block(unknown))->has_value());

    const bitcoin::Transaction& tx = chain.at(2).block.txdata.back();
    auto got = *h.call(handle.send_request(user_request::GetTransaction{tx.txid()}));
    ASSERT_TRUE(std::get<node_response::GetTransaction>(got).tx);
    EXPECT_EQ(std::get<node_response::GetTransaction>(got).tx->txid(), tx.txid());

    auto proof = *h.call(handle.send_request(user_request::UtreexoProof{hash}));
    ASSERT_TRUE(std::get<node_response::UtreexoProof>(proof).proof);
    EXPECT_EQ(std::get<node_response::UtreexoProof>(proof).proof->targets, chain.at(3).proof.targets);

    // From height 1 up to the block with this hash, which is at height 3: three hashes, so index 2
    // belongs to block 3.
    auto filters = *h.call(handle.send_request(user_request::FilterHeaders{hash, 1}));
    const auto& hashes = std::get<node_response::FilterHeaders>(filters).filter_hashes;
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[2], bridge::filter_hash(chain.at(3).filter));

    auto stats = *h.call(handle.send_request(user_request::AddrManInfo{}));
    EXPECT_EQ(std::get<node_response::AddrManInfo>(stats).counts.size(), 5u);

    // A transaction of ours reaches the persona as "inv", then as "tx" on its "getdata".
    bitcoin::Transaction mine;
    mine.inputs.emplace_back();
    mine.inputs[0].prevout.txid.bytes[0] = 0x42;
    mine.outputs.push_back({5000, bitcoin::Script{0x51}});
    // The first dereference is for the handle call, the second for the mempool's verdict inside
    // it.
    EXPECT_EQ(**h.call(handle.broadcast_transaction(mine)), mine.txid());
    // Directions are the persona's: Out is what it sent and In is what it received.
    EXPECT_TRUE(served.log().wait_for(bridge::Direction::Out, "getdata"));
    EXPECT_TRUE(served.log().wait_for(bridge::Direction::In, "tx"));
    // The log can show the "tx" before the persona has stored the transaction, so the list is
    // polled before it is counted.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (served.received_transactions().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(served.received_transactions().size(), 1u);
    EXPECT_EQ(served.received_transactions()[0].txid(), mine.txid());

    // Added, removed and one-try peers; then the persona is disconnected.
    const BitcoinSocketAddr address = peers[0].address;
    auto onetry = *h.call(handle.send_request(user_request::Onetry{address, false}));
    EXPECT_FALSE(std::get<node_response::Onetry>(onetry).ok) << "already a peer";
    // Unlike Onetry, this is not refused because the address is connected; it is about the list of
    // added peers, so only the second call finds it there.
    EXPECT_TRUE(*h.call(handle.add_peer(address, false)));
    EXPECT_FALSE(*h.call(handle.add_peer(address, false)));
    // Takes the address off the list without closing the connection, which is why the disconnect
    // after it still finds a peer.
    EXPECT_TRUE(*h.call(handle.remove_peer(address)));
    auto disconnected = *h.call(handle.send_request(user_request::Disconnect{address}));
    EXPECT_TRUE(std::get<node_response::Disconnect>(disconnected).ok);
    // The answer to the request may come before the peer has left the table, so the end of the
    // connection is awaited separately.
    EXPECT_TRUE(h.wait_until([](NodeCore& n) { return n.peers.empty(); }));

    // Once the node task has ended, every call fails at once.
    h.stop();
    // Safe to read only after stop(): the node task writes it, and stop() waits for that task. The
    // node itself is gone by now, so core() and on_node() can no longer be used.
    EXPECT_EQ(h.end(), PhaseEnd::Finished);
    auto after = h.call(handle.get_connection_count());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "channel closed");
}

TEST(Engine, BlockNobodyDeliversFailsTheCallerAfterTheSweep) {
    // The persona sends neither the block nor a "notfound", so nothing but the time-out can end
    // the request.
    bridge::Persona mute(bridge_chain(), persona("mute", [](bridge::Profile& p) { p.ignore_getdata = true; }));
    EngineHarness<> h(connect_to({mute.port()}));
    h.start();
    h.on_node([](NodeCore& n) { (void)n.maybe_open_connection(0); });
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peer_ids.size() == 1; }));
    auto done = std::make_shared<std::promise<Result<std::optional<bitcoin::Block>, RecvError>>>();
    auto result = done->get_future();
    // The handle, the promise and the hash are parameters, not captures: a coroutine keeps its
    // parameters, while the captures would go with the temporary lambda.
    h.runtime.spawn([](NodeHandle nh, auto p, bitcoin::uint256 hash) -> rt::Task<void> {
        p->set_value(co_await nh.get_block(hash));
    }(h.handle(), done, bridge_chain()->at(1).hash));
    // The request must be registered before the clock jumps. If it came after, its age would count
    // from the new time and the sweep would not end it.
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.inflight_user_requests.size() == 1; }));
    // Several 10 ms ticks pass in this wait, so sweeps have run and left the young request alone.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    h.clock.advance(121s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // The caller gets an error, not an empty block.
    EXPECT_FALSE(result.get());
}

TEST(Engine, PersonaThatNeverSendsVersionIsFailedAfterTenSeconds) {
    bridge::Bridge bridge;
    bridge::Persona& silent = bridge.add(bridge_chain(), persona("silent", [](bridge::Profile& p) { p.no_version = true; }));
    EngineHarness<> h(through(bridge.proxy()));
    load_peers_file(h, {onion_address(silent)});
    h.start();
    h.on_node([](NodeCore& n) { ASSERT_TRUE(n.create_connection(PeerConnectionKind::regular(0))); });
    // The node has connected and sent its own version, so what runs out below is the handshake and
    // not the dial.
    ASSERT_TRUE(silent.log().wait_for(bridge::Direction::In, "version"));
    h.clock.advance(10s);
    // Ten seconds are still within the limit; the sweep acts once they are passed, at eleven.
    EXPECT_TRUE(h.on_node([](NodeCore& n) { return n.peers.size(); }) == 1u);
    h.clock.advance(1s);
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peers.empty(); }));
    // 77 is the id the entry has in the book when onion_address is given none.
    EXPECT_EQ(h.on_node([](NodeCore& n) { return n.address_man.find(77)->state.kind(); }), AddressState::Kind::Failed);
}

TEST(Engine, RegularPersonaRepeatingUnrequestedStatesIsBannedAtTheTwentieth) {
    bridge::Bridge bridge;
    bridge::Persona& noisy =
        bridge.add(bridge_chain(), persona("noisy", [](bridge::Profile& p) {
            p.unrequested = true;
            // Twenty and no more, so the ban has to come by the last repeat.
            p.unrequested_repeat = 20;
        }));
    EngineHarness<> h(through(bridge.proxy()));
    load_peers_file(h, {onion_address(noisy)});
    h.start();
    h.on_node([](NodeCore& n) { ASSERT_TRUE(n.create_connection(PeerConnectionKind::regular(0))); });
    // Waits for both effects, since the peer leaving the table and the ban in the book are
    // separate records. The entry pointer is used only inside the step, on the node task that owns
    // the book.
    ASSERT_TRUE(h.wait_until([](NodeCore& n) {
        const LocalAddress* a = n.address_man.find(77);
        return n.peers.empty() && a != nullptr && a->state.kind() == AddressState::Kind::Banned;
    }));
    const std::uint64_t until = h.on_node([](NodeCore& n) { return n.address_man.find(77)->state.time(); });
    // One day is 86,400 seconds. The margin allows for time passing between the ban and this
    // reading of the clock.
    EXPECT_NEAR(static_cast<double>(until), static_cast<double>(h.clock.unix_now() + 86'400), 5.0);
    // The ban is what the saved book holds.
    ASSERT_TRUE(h.on_node([](NodeCore& n) { return n.save_peers().has_value(); }));
    Rng rng(1);
    auto saved = read_addresses_file(h.dir.path() / "peers.json", rng);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    // Compared without a margin: the file must keep the very end time the book holds.
    EXPECT_EQ((*saved)[0].state, AddressState::banned(until));
}

TEST(Engine, ConnectLimitCancelsTheSetUpButNotASpawnedPeer) {
    // Accepts the TCP connection but does not speak, so the attempt hangs after connecting and not
    // while connecting.
    bridge::detail::LoopbackListener stalled;
    bridge::Persona quick(bridge_chain(), persona("quick"));
    EngineHarness<> h(connect_to({stalled.port(), quick.port()}),
                      [](NodeEnv& env) { env.connect_timeout = 300ms; });
    h.start();
    // One call dials both connect entries, so the two attempts run under the same 300 ms limit.
    h.on_node([](NodeCore& n) { (void)n.maybe_open_connection(0); });
    const int fd = stalled.accept();
    ASSERT_GE(fd, 0);
    // The set-up waits for an answer that never comes; at the limit the socket is closed.
    std::uint8_t buffer[256];
    // Starts above zero to enter the loop, which reads past whatever the node sent. recv gives 0
    // on an orderly close and -1 on an error, so the check after the loop tells the two apart.
    ssize_t got = 1;
    while (got > 0) got = ::recv(fd, buffer, sizeof buffer, 0);
    EXPECT_EQ(got, 0);
    ::close(fd);
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peer_ids.size() == 1; }));
    std::this_thread::sleep_for(400ms);  // past the limit of the attempt that made the peer
    // The limit covers the set-up only. If it still held the finished peer, that peer would have
    // been cut at 300 ms and the ping would not arrive.
    EXPECT_TRUE(*h.call(h.handle().ping()));
    EXPECT_TRUE(quick.log().wait_for(bridge::Direction::In, "ping"));
    EXPECT_EQ(h.on_node([](NodeCore& n) { return n.connected_peers(); }), 1u);
}

TEST(Engine, LatencyWeightedRequestsShareAboutThreeToOne) {
    // Silent about the made-up hashes: a "notfound" would send each request on to the other.
    const auto quiet = [](bridge::Profile& p) { p.ignore_getdata = true; };
    bridge::Persona fast(bridge_chain(), persona("fast", quiet));
    bridge::Persona slow(bridge_chain(), persona("slow", quiet));
    EngineHarness<> h(connect_to({fast.port(), slow.port()}));
    h.start();
    h.on_node([](NodeCore& n) { (void)n.maybe_open_connection(0); });
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peer_ids.size() == 2; }));
    // Every ready peer has its handshake sample; give them the latencies under test.
    const std::uint16_t fast_port = fast.port();
    h.on_node([fast_port](NodeCore& n) {
        for (auto& [id, view] : n.peers) {
            // A new average with the same alpha drops the handshake sample, which would otherwise
            // mix into the figures under test.
            view.latency = common::Ema(view.latency.alpha());
            // Shares go by the inverse of the latency: 1/100 to 1/300 is 3 to 1, so the fast peer
            // should get 2000 * 3/4 = 1500 requests.
            view.latency.add(view.address.address.port == fast_port ? 100.0 : 300.0);
        }
    });
    constexpr std::size_t kRequests = 2000;
    // The whole loop is one step on the node task, so no message is handled between two draws that
    // could shift the latencies.
    h.on_node([](NodeCore& n) {
        for (std::size_t i = 0; i < kRequests; ++i) {
            bitcoin::uint256 hash;
            // Two bytes keep the 2000 hashes apart: 1999 is 0x07CF, giving 0xCF and 0x07. Equal
            // hashes could be taken for one request.
            hash.bytes[30] = static_cast<std::uint8_t>(i);
            hash.bytes[31] = static_cast<std::uint8_t>(i >> 8);
            // One hash for each call, so one "getdata" stands for one request and the messages can
            // be counted.
            ASSERT_TRUE(n.request_blocks(std::span(&hash, 1)));
        }
    });
    // 2000 * 3/5 is 1200, well under the expected 1500, so this wait does not decide the result;
    // the loop below waits for the full total.
    ASSERT_TRUE(fast.log().wait_for(bridge::Direction::In, "getdata", 10s, kRequests * 3 / 5));
    const auto settle = std::chrono::steady_clock::now() + 10s;
    while (fast.log().count(bridge::Direction::In, "getdata") + slow.log().count(bridge::Direction::In, "getdata") <
               kRequests &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(10ms);
    const std::size_t to_fast = fast.log().count(bridge::Direction::In, "getdata");
    const std::size_t to_slow = slow.log().count(bridge::Direction::In, "getdata");
    EXPECT_EQ(to_fast + to_slow, kRequests);
    // Expected 1500; the bound is about five standard deviations (19.4) of the draw.
    EXPECT_NEAR(static_cast<double>(to_fast), 1500.0, 100.0);
}

TEST(Engine, FeelerIsTriedWithItsServicesLetGoAndNeverListed) {
    bridge::Bridge bridge;
    bridge::Persona& felt = bridge.add(bridge_chain(), persona("felt"));
    EngineHarness<> h(through(bridge.proxy()));
    LocalAddress entry = onion_address(felt);
    // Set back to never tried, so that Tried at the end can come only from this connection.
    entry.state = AddressState::never_tried();
    entry.services = 0x8 | 0x400;  // what gossip told; the handshake tells the rest
    load_peers_file(h, {entry});
    h.start();
    h.on_node([](NodeCore& n) { ASSERT_TRUE(n.create_connection(PeerConnectionKind::of(Kind::Feeler))); });
    // The "verack" shows that the handshake was completed before the node let go; "@close" alone
    // could also mean a failed attempt.
    ASSERT_TRUE(felt.log().wait_for(bridge::Direction::In, "verack"));
    ASSERT_TRUE(felt.log().wait_for(bridge::Direction::In, "@close"));
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peers.empty(); }));
    // Copied inside the step, because the pointer from find() must not be used outside the node
    // task.
    const LocalAddress recorded = h.on_node([](NodeCore& n) { return *n.address_man.find(77); });
    EXPECT_EQ(recorded.state.kind(), AddressState::Kind::Tried);
    EXPECT_EQ(recorded.services, felt.options().services);
    // A feeler is not asked for addresses. The count is final, as the connection is already
    // closed.
    EXPECT_EQ(felt.log().count(bridge::Direction::In, "getaddr"), 0u);
    EXPECT_TRUE(h.call(h.handle().get_peer_info())->empty());
    EXPECT_EQ(*h.call(h.handle().get_connection_count()), 0u);
}

TEST(Engine, ReadyPeerAboveTheTargetBecomesAddrFetchAndLeavesAfterItsAddresses) {
    constexpr std::size_t kTarget = 10;  // the running context's
    bridge::Bridge bridge;
    const AddrV2Entry gossip{0, bridge::kBridgeServices | 0x400, 1, Bytes{8, 8, 4, 4}, 8333};
    std::vector<LocalAddress> entries;
    // Runs to kTarget inclusive: eleven personas, p0 to p10, with book ids 100 to 110. The last
    // one is the surplus.
    for (std::size_t i = 0; i <= kTarget; ++i) {
        bridge::PersonaOptions o = persona("p" + std::to_string(i));
        // Only the surplus persona has an address to tell, so finding it in the book proves that
        // this peer was asked before it left.
        if (i == kTarget) o.addresses = {gossip};
        entries.push_back(onion_address(bridge.add(bridge_chain(), std::move(o)), 100 + i));
    }
    bridge::Persona& surplus = bridge.persona(kTarget);
    EngineHarness<> h(through(bridge.proxy()));
    load_peers_file(h, entries);
    h.start();
    const auto dial = [&h](std::size_t id) {
        h.on_node([id](NodeCore& n) {
            // Opens a chosen entry, where create_connection would pick one itself; the test has to
            // decide which peer comes last.
            ASSERT_TRUE(n.open_connection(PeerConnectionKind::regular(0), *n.address_man.find(id), true));
        });
    };
    for (std::size_t i = 0; i < kTarget; ++i) dial(100 + i);
    // All ten must be ready before the eleventh is dialled, or another persona could turn out to
    // be the one above the target.
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.connected_peers() == kTarget; }));
    dial(100 + kTarget);
    // The three waits follow the surplus peer's course: it is asked, it answers, and then the node
    // closes.
    ASSERT_TRUE(surplus.log().wait_for(bridge::Direction::In, "getaddr"));
    ASSERT_TRUE(surplus.log().wait_for(bridge::Direction::Out, "addrv2"));
    ASSERT_TRUE(surplus.log().wait_for(bridge::Direction::In, "@close"));
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peers.size() == kTarget; }));

    // Both facts are read in one step, so they describe the same moment, and they leave the node
    // task as copies.
    const auto [recorded, learned] = h.on_node([](NodeCore& n) {
        const auto all = n.address_man.get_all_addresses();
        const bool known = std::any_of(all.begin(), all.end(), [](const LocalAddress& a) {
            return a.address == BitcoinSocketAddr{AddrV2::ipv4({8, 8, 4, 4}), 8333};
        });
        return std::pair(*n.address_man.find(100 + kTarget), known);
    });
    // Being let go does not count against the address: the handshake succeeded, so it is Tried and
    // not Failed.
    EXPECT_EQ(recorded.state.kind(), AddressState::Kind::Tried);
    EXPECT_EQ(recorded.services, surplus.options().services);
    EXPECT_TRUE(learned);
    const auto listed = *h.call(h.handle().get_peer_info());
    EXPECT_EQ(listed.size(), kTarget);
    // The count alone could hide a swap, so this also checks that the peer which left is the
    // surplus one.
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(),
                             [&](const PeerInfo& p) { return p.address == entries[kTarget].address; }));
    EXPECT_EQ(*h.call(h.handle().get_connection_count()), kTarget);
}

// Each persona sends what nobody asked for or what breaks a limit, all at once to one node.
// The node scores what reaches it, and every peer-task limit ends a connection without a ban.
TEST(Engine, BadInputCostsScoreOrTheConnectionAndLeavesNothingBehind) {
    // `left` is the state in which the saved entry must end: Banned where the node scores the
    // input, Tried where a limit of the peer task just ends the connection.
    struct Row {
        const char* name;
        std::function<void(bridge::Profile&)> profile;
        AddressState::Kind left;
    };
    // The position ties things together: row i is persona i, `entries[i]` and book id 100 + i.
    const std::vector<Row> rows = {
        {"unrequested",
         [](bridge::Profile& p) {
             p.unrequested = true;
             // Far more than the twenty that suffice for a ban, so messages keep coming while the
             // node is already dropping the peer.
             p.unrequested_repeat = 1000;
         },
         AddressState::Kind::Banned},
        {"malformed", [](bridge::Profile& p) { p.flood = bridge::Flood::Malformed; }, AddressState::Kind::Banned},
        {"addrv2", [](bridge::Profile& p) { p.flood = bridge::Flood::AddrV2; }, AddressState::Kind::Tried},
        {"inv", [](bridge::Profile& p) { p.flood = bridge::Flood::Inv; }, AddressState::Kind::Tried},
    };
    bridge::Bridge bridge;
    std::vector<LocalAddress> entries;
    for (std::size_t i = 0; i < rows.size(); ++i)
        entries.push_back(onion_address(bridge.add(bridge_chain(), persona(rows[i].name, rows[i].profile)), 100 + i));
    EngineHarness<> h(through(bridge.proxy()));
    load_peers_file(h, entries);
    h.start();
    h.on_node([n = rows.size()](NodeCore& node) {
        // Dialled in one step, so that the floods overlap on the node instead of coming one after
        // another.
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(node.open_connection(PeerConnectionKind::regular(0), *node.address_man.find(100 + i), true));
    });
    // EXPECT lets the loop go on after a failure, so each row that kept its connection is named.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(bridge.persona(i).log().wait_for(bridge::Direction::In, "@close")) << rows[i].name;
    ASSERT_TRUE(h.wait_until([](NodeCore& n) { return n.peers.empty(); }));

    // Nothing of the floods is kept: no address, request or peer list outlives them.
    EXPECT_TRUE(h.on_node([](NodeCore& n) {
        // `peer_by_service` may keep its keys, so its lists are checked for being empty and not
        // the map itself.
        return n.inflight.empty() && n.inflight_user_requests.empty() && n.peer_ids.empty() &&
               std::all_of(n.peer_by_service.begin(), n.peer_by_service.end(),
                           [](const auto& s) { return s.second.empty(); });
    }));
    EXPECT_EQ(*h.call(h.handle().get_connection_count()), 0u);
    ASSERT_TRUE(h.on_node([](NodeCore& n) { return n.save_peers().has_value(); }));
    Rng rng(1);
    const auto saved = read_addresses_file(h.dir.path() / "peers.json", rng);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Looked up by address, so the test does not depend on the order in which the file lists
        // the entries.
        const auto entry = std::find_if(saved->begin(), saved->end(),
                                        [&](const LocalAddress& a) { return a.address == entries[i].address; });
        ASSERT_NE(entry, saved->end()) << rows[i].name;
        EXPECT_EQ(entry->state.kind(), rows[i].left) << rows[i].name;
        // The time of a Banned entry is the end of its ban; for a Tried one it would have another
        // meaning, so it is not compared.
        if (rows[i].left == AddressState::Kind::Banned) {
            EXPECT_NEAR(static_cast<double>(entry->state.time()), static_cast<double>(h.clock.unix_now() + kBanSeconds),
                        5.0)
                << rows[i].name;
        }
    }
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
