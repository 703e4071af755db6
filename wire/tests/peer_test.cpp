/*
 * Runs the peer task against a scripted remote end and checks both of its sides: the messages the
 * remote sees and the reports the node gets. PeerHarness builds the connection and the tasks in
 * its constructor. A test then feeds node requests through requests and network messages through
 * remote, and reads the outcome with wait_for, count_of and end_reason. Tests of the connected
 * state call complete_handshake first. Time limits are reached by advancing the harness clock,
 * which the task looks at on a short real tick.
 */
#include "wire/p2p_wire/peer.hpp"

#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "peer_support/map_mempool.hpp"
#include "peer_support/report_log.hpp"

namespace tarvenix::wire {
namespace {

using bitcoin::Network;
using namespace std::chrono_literals;
using testing::FakeListener;
using testing::FakePeer;

// Builds an equal transaction on each call, so tests can compare against a fresh copy. The witness
// matters: a txid does not cover it, so only comparing the whole transaction shows whether it was
// served with its witness.
bitcoin::Transaction pooled_tx() {
    bitcoin::Transaction tx;
    bitcoin::TxIn in;
    in.prevout.txid.bytes[3] = 1;
    in.witness = {Bytes{1, 2, 3}};
    tx.inputs.push_back(in);
    tx.outputs.push_back({1000, bitcoin::Script{0x51}});
    return tx;
}

// A transaction of 400 kB: a few dozen of them fill any socket buffers.
const bitcoin::Transaction& large_tx() {
    // Built once and shared, because of its size.
    static const bitcoin::Transaction tx = [] {
        bitcoin::Transaction t = pooled_tx();
        // The added output also changes the txid, so this transaction and pooled_tx() can sit in
        // the pool side by side.
        t.outputs.push_back({1, bitcoin::Script(Bytes(400'000, 0x6a))});
        return t;
    }();
    return tx;
}

// Carries the task's result out of the coroutine into a promise, so that the test thread can wait
// for the end with a limit. The promise is held by reference and must outlive the task.
rt::Task<void> keep_end(rt::Task<Result<void, PeerError>> peer, std::promise<Result<void, PeerError>>& ended) {
    ended.set_value(co_await std::move(peer));
}

// A peer task connected (plain framing) to a scripted fake peer, with its reports collected.
class PeerHarness {
public:
    // The connecting coroutine is started first and accept() is called last, on the test's thread:
    // accept() needs the other side to be connecting already, so the reverse order would never get
    // there.
    explicit PeerHarness(PeerTimings timings = fast_timings()) {
        auto pool = std::make_unique<tarvenix::testing::MapMempool>();
        // These two transactions are what the peer can serve when the remote sends getdata.
        pool->txs[pooled_tx().txid()] = pooled_tx();
        pool->txs[large_tx().txid()] = large_tx();
        mempool_.emplace(std::move(pool));
        auto [tx, rx] = rt::unbounded_queue<NodeRequest>();
        requests = tx;
        LocalAddress address{.address = *parse_address("127.0.0.1:18444", Network::Regtest), .id = 99};
        // The values 7, 123 and the user agent here, and the address id 99 above, are what
        // HandshakeInTheRightOrder expects to find again in the version message and in PeerReady.
        PeerConfig config{7, address, PeerConnectionKind::regular(1), "/tarvenix-test:0.1/", 123, TransportProtocol::V1,
                          timings};
        boost::asio::co_spawn(
            runtime.make_strand(),
            [this, config, rx = std::move(rx)]() mutable -> rt::Task<void> {
                auto c = co_await try_connection(listener.endpoint(), Network::Regtest, true);
                if (!c) co_return;
                // Reading and peer logic run as two tasks. The reader passes messages on through
                // reader_rx, and stop_tx, held by the peer task, is its means of stopping the
                // reader.
                auto [actor, reader_rx] = create_actors(std::move(c->reader), clock);
                auto [stop_tx, stop_rx] = rt::oneshot<bool>();
                runtime.spawn(run_reader(std::move(actor), std::move(stop_rx)));
                runtime.spawn(keep_end(run_peer(config,
                                                PeerChannels{*mempool_, reports_.sink(), std::move(rx),
                                                             std::move(reader_rx), std::move(stop_tx)},
                                                std::move(c->writer), clock, 42),
                                       ended_));
            },
            boost::asio::detached);
        remote.emplace(listener.accept());
    }

    // The peer task reports into members below: stop it before they go.
    ~PeerHarness() { runtime.shutdown(); }

    // Shortens only the tick; the other limits keep their defaults. With a tick of 10 ms the task
    // soon notices that a test has moved the clock.
    static PeerTimings fast_timings() {
        PeerTimings t;
        t.tick = 10ms;
        return t;
    }

    // Plays the remote side of the handshake and waits for PeerReady.
    void complete_handshake(std::int32_t their_version = kProtocolVersion) {
        // The task speaks first, so its version is taken off the connection before the remote
        // answers with its own.
        auto version = remote->receive_kind<VersionMsg>();
        ASSERT_TRUE(version);
        VersionMessage v;
        v.version = their_version;
        v.services = 0x1009;
        v.user_agent = "/fake:1.0/";
        v.start_height = -5;
        v.timestamp = static_cast<std::int64_t>(clock.unix_now());
        remote->send(VersionMsg{v});
        // A sendaddrv2 may arrive ahead of the verack. Asking for the kind passes over it.
        ASSERT_TRUE(remote->receive_kind<VerackMsg>());
        remote->send(VerackMsg{});
        // Waiting for the report gives each test the same starting point, with PeerReady already
        // counted.
        ASSERT_TRUE(wait_for<peer_message::PeerReady>());
    }

    // Takes the next report of the given kind: two calls in a row return two different reports, as
    // the NotFound checks in ReceivedMessagesBecomeReports rely on.
    template <class M>
    std::optional<M> wait_for(std::chrono::milliseconds limit = 5s) {
        return reports_.wait_for<M>(limit);
    }
    template <class M>
    std::size_t count_of() {
        return reports_.count_of<M>();
    }

    // Returns once everything sent before has been handled: the peer answers in order.
    void sync() {
        remote->send(PingMsg{1234});
        ASSERT_TRUE(remote->receive_kind<PongMsg>());
    }

    // Counts reports that wait_for has already returned as well. InvLimitsAndRateLimit depends on
    // this.
    std::size_t count_reports() { return reports_.count(); }

    // Why the peer task ended: its error's debug form, "no error" after a Shutdown, or
    // "running" when it has not ended within `limit`.
    std::string end_reason(std::chrono::milliseconds limit = 5s) {
        if (end_.wait_for(limit) != std::future_status::ready) return "running";
        const auto& end = end_.get();
        return end ? "no error" : end.error().debug();
    }

    rt::Runtime runtime;
    rt::Clock clock;
    FakeListener listener;
    std::optional<domain::SharedMempool> mempool_;
    rt::Sender<NodeRequest> requests;
    std::optional<FakePeer> remote;

private:
    tarvenix::testing::ReportLog reports_;
    std::promise<Result<void, PeerError>> ended_;
    // Shared, because get() on a plain future works only once, while
    // PeerThatStopsReadingIsDisconnected asks for the end reason again and again. It must be
    // declared after ended_, from which it is initialised.
    std::shared_future<Result<void, PeerError>> end_ = ended_.get_future().share();
};

TEST(Peer, HandshakeInTheRightOrder) {
    PeerHarness h;
    auto version = h.remote->receive();
    ASSERT_TRUE(version);
    const auto& v = std::get<VersionMsg>(*version).value;
    EXPECT_EQ(v.version, kProtocolVersion);
    EXPECT_EQ(v.services, kOwnServices);
    EXPECT_EQ(v.user_agent, "/tarvenix-test:0.1/");
    EXPECT_EQ(v.start_height, 123);
    EXPECT_FALSE(v.relay);
    EXPECT_EQ(v.sender.port, 38332);
    // The port of the configured address, not the one the listener really uses.
    EXPECT_EQ(v.receiver.port, 18444);

    VersionMessage theirs;
    // The lowest version that is offered sendaddrv2. The next test uses 70000, one below it.
    theirs.version = 70001;
    // The most negative height there is. Its absolute value does not fit in 32 bits, so the report
    // has to widen before it negates.
    theirs.start_height = std::numeric_limits<std::int32_t>::min();
    h.remote->send(VersionMsg{theirs});
    // sendaddrv2 comes before verack for a peer of version 70001 or more.
    auto first = h.remote->receive();
    auto second = h.remote->receive();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<SendAddrV2Msg>(*first));
    EXPECT_TRUE(std::holds_alternative<VerackMsg>(*second));
    h.remote->send(SendHeadersMsg{});  // accepted before verack
    h.remote->send(VerackMsg{});
    auto ready = h.wait_for<peer_message::PeerReady>();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->address_id, 99u);
    EXPECT_EQ(ready->peer_id, 7u);
    EXPECT_EQ(ready->version, 70001u);
    EXPECT_EQ(ready->height, 2147483648u);  // |INT32_MIN| in 64 bits
    EXPECT_EQ(ready->transport, TransportProtocol::V1);
}

TEST(Peer, OldPeerGetsNoSendAddrV2) {
    PeerHarness h;
    ASSERT_TRUE(h.remote->receive_kind<VersionMsg>());
    VersionMessage theirs;
    theirs.version = 70000;
    h.remote->send(VersionMsg{theirs});
    // Takes the very next message rather than the next verack, since asking by kind would pass
    // over an unwanted sendaddrv2.
    auto next = h.remote->receive();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<VerackMsg>(*next));
}

TEST(Peer, VerackBeforeVersionDisconnects) {
    PeerHarness h;
    ASSERT_TRUE(h.remote->receive_kind<VersionMsg>());
    h.remote->send(VerackMsg{});
    // An end with an error is still reported to the node as Disconnected. The reason itself is
    // only in the task's result.
    EXPECT_TRUE(h.wait_for<peer_message::Disconnected>());
    EXPECT_EQ(h.end_reason(), "UnexpectedMessage");
    EXPECT_FALSE(h.remote->receive());  // the connection is closed
}

TEST(Peer, NoVersionWithinTheLimitDisconnects) {
    PeerHarness h;
    ASSERT_TRUE(h.remote->receive_kind<VersionMsg>());
    // Real time for a few ticks to pass: ticking alone must not end the connection while the limit
    // has not been reached.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(h.wait_for<peer_message::Disconnected>(50ms));
    // Moves past the handshake limit without waiting for it. The reason is UnexpectedMessage, the
    // same as for a verack out of turn, so that text alone does not tell the two cases apart.
    h.clock.advance(11s);
    EXPECT_TRUE(h.wait_for<peer_message::Disconnected>());
    EXPECT_EQ(h.end_reason(), "UnexpectedMessage");
}

TEST(Peer, EveryRequestBecomesItsMessage) {
    PeerHarness h;
    h.complete_handshake();
    bitcoin::uint256 hash;
    hash.bytes[0] = 0xab;
    namespace nr = node_request;
    // One request with two hashes becomes one getdata with two entries, not two messages.
    h.requests.send(nr::GetBlock{{hash, hash}, false});
    auto getdata = h.remote->receive_kind<GetDataMsg>();
    ASSERT_TRUE(getdata);
    EXPECT_EQ(getdata->value, (std::vector<Inventory>{{kInvWitnessBlock, hash}, {kInvWitnessBlock, hash}}));

    h.requests.send(nr::GetHeaders{{hash}});
    auto getheaders = h.remote->receive_kind<GetHeadersMsg>();
    ASSERT_TRUE(getheaders);
    EXPECT_EQ(getheaders->value.version, 0u);
    EXPECT_EQ(getheaders->value.locator, std::vector<bitcoin::uint256>{hash});
    // In the Bitcoin protocol a zero stop hash means no stopping point: the remote sends as many
    // headers as a message may hold.
    EXPECT_TRUE(getheaders->value.stop_hash.is_zero());

    h.requests.send(nr::GetAddresses{});
    EXPECT_TRUE(h.remote->receive_kind<GetAddrMsg>());
    h.requests.send(nr::BroadcastTransaction{hash});
    EXPECT_EQ(h.remote->receive_kind<InvMsg>()->value, (std::vector<Inventory>{{kInvTx, hash}}));
    h.requests.send(nr::GetTransaction{hash});
    EXPECT_EQ(h.remote->receive_kind<GetDataMsg>()->value, (std::vector<Inventory>{{kInvTx, hash}}));
    h.requests.send(nr::SendAddresses{{AddrV2Entry{1, 9, 1, Bytes{1, 2, 3, 4}, 8333}}});
    EXPECT_EQ(h.remote->receive_kind<AddrV2Msg>()->value.size(), 1u);
    // Utreexo state and block filters travel in the same getcfilters message and are told apart by
    // the filter type: 1 here, 0 for GetFilter below.
    h.requests.send(nr::GetUtreexoState{hash, 5});
    EXPECT_EQ(h.remote->receive_kind<GetCFiltersMsg>()->value, (GetCFilters{1, 5, hash}));
    h.requests.send(nr::GetFilter{hash, 6});
    EXPECT_EQ(h.remote->receive_kind<GetCFiltersMsg>()->value, (GetCFilters{0, 6, hash}));
    h.requests.send(nr::Ping{});
    EXPECT_TRUE(h.remote->receive_kind<PingMsg>());
    // This command has no message type of its own here, so it arrives as an UnknownMessage with
    // its name and raw payload. With both lists empty the payload is 35 bytes.
    h.requests.send(nr::GetBlockProof{hash, {}, {}});
    auto getuproof = h.remote->receive_kind<UnknownMessage>();
    ASSERT_TRUE(getuproof);
    EXPECT_EQ(getuproof->command, "getuproof");
    EXPECT_EQ(getuproof->payload.size(), 35u);
    // Filter type 0, start height 7 and the stop hash, in the same structure that getcfilters
    // uses.
    h.requests.send(nr::GetFilterHeaders{hash, 7});
    EXPECT_EQ(h.remote->receive_kind<GetCFHeadersMsg>()->value, (GetCFilters{0, 7, hash}));

    // Comes last because it ends the task. A requested end gives no error but still reports
    // Disconnected.
    h.requests.send(nr::Shutdown{});
    EXPECT_TRUE(h.wait_for<peer_message::Disconnected>());
    EXPECT_EQ(h.end_reason(), "no error");
}

TEST(Peer, ReceivedMessagesBecomeReports) {
    PeerHarness h;
    h.complete_handshake();
    bitcoin::uint256 hash;
    hash.bytes[1] = 0xcd;
    const auto& genesis = bitcoin::genesis_block(Network::Regtest);
    // Nobody asked for this block or for the messages after it. The peer task reports them all the
    // same.
    h.remote->send(BlockMsg{genesis});
    EXPECT_EQ(h.wait_for<peer_message::Block>()->block, genesis);
    h.remote->send(HeadersMsg{{genesis.header}});
    EXPECT_EQ(h.wait_for<peer_message::Headers>()->headers.size(), 1u);
    h.remote->send(TxMsg{pooled_tx()});
    EXPECT_EQ(h.wait_for<peer_message::Transaction>()->tx, pooled_tx());
    // One notfound message with two items becomes two reports, in the order of the items.
    h.remote->send(NotFoundMsg{{{kInvTx, hash}, {kInvBlock, hash}}});
    EXPECT_EQ(h.wait_for<peer_message::NotFound>()->item.type, kInvTx);
    EXPECT_EQ(h.wait_for<peer_message::NotFound>()->item.type, kInvBlock);
    // The filter type decides the report: 1 becomes UtreexoState, while 0 in the next message
    // becomes BlockFilter.
    h.remote->send(CFilterMsg{{1, hash, Bytes{9, 9}}});
    EXPECT_EQ(h.wait_for<peer_message::UtreexoState>()->state, (Bytes{9, 9}));
    h.remote->send(CFilterMsg{{0, hash, Bytes{8}}});
    EXPECT_EQ(h.wait_for<peer_message::BlockFilter>()->block_hash, hash);
    h.remote->send(CFHeadersMsg{{0, hash, hash, {hash}}});
    EXPECT_TRUE(h.wait_for<peer_message::FilterHeaders>());
    UtreexoProof proof;
    proof.block_hash = hash;
    proof.targets = {1, 2};
    // The proof arrives as an unknown command whose payload the peer task decodes. A payload it
    // cannot decode ends the connection, as a later test shows.
    h.remote->send(UnknownMessage{"uproof", encode_utreexo_proof(proof)});
    EXPECT_EQ(h.wait_for<peer_message::UtreexoProofMsg>()->proof, proof);
    h.remote->send(InvMsg{{{kInvWitnessBlock, hash}, {kInvTx, hash}}});
    EXPECT_EQ(h.wait_for<peer_message::NewBlock>()->hash, hash);

    // Answers the node gives by itself.
    h.remote->send(PingMsg{31});
    EXPECT_EQ(h.remote->receive_kind<PongMsg>()->value, 31u);
    h.remote->send(FeeFilterMsg{5});
    // The reply carries the node's own rate, 1000, not the 5 it was sent.
    EXPECT_EQ(h.remote->receive_kind<FeeFilterMsg>()->value, 1000);
    // The item missing from the pool comes first, so the test would fail if the peer gave up on
    // the list at the first one it cannot serve.
    h.remote->send(GetDataMsg{{{kInvWitnessTx, bitcoin::uint256{}}, {kInvWitnessTx, pooled_tx().txid()}}});
    auto served = h.remote->receive_kind<TxMsg>();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->value, pooled_tx());  // with its witness; the absent one got no answer
    h.remote->send(GetAddrMsg{});
    EXPECT_TRUE(h.remote->receive_kind<AddrMsg>());  // no sendaddrv2 was announced: plain addr
}

TEST(Peer, InvLimitsAndRateLimit) {
    PeerHarness h;
    h.complete_handshake();
    // 500 different blocks in one message. The index takes two bytes to keep the hashes distinct:
    // item 499 gets 0xf3, 0x01.
    std::vector<Inventory> items(500);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].type = kInvBlock;
        items[i].hash.bytes[0] = static_cast<std::uint8_t>(i);
        items[i].hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    }
    h.remote->send(InvMsg{items});
    // Waiting for the disconnection first makes sure that the blocks reported before it are in the
    // count.
    ASSERT_TRUE(h.wait_for<peer_message::Disconnected>());
    EXPECT_EQ(h.count_reports(), 1 + 499 + 1u);  // ready, 499 blocks, disconnected
}

TEST(Peer, AddrV2AndInvAreRateLimited) {
    PeerHarness h;
    h.complete_handshake();
    const AddrV2Msg addr{{AddrV2Entry{1, 9, 1, Bytes{1, 2, 3, 4}, 8333}}};
    // The 10 s count from the previous addrv2 received, forwarded or not.
    for (const auto& [wait, forwarded] : {std::pair{0s, 1u}, {5s, 1u}, {5s, 1u}, {10s, 2u}}) {
        // Traced through: the first is forwarded; 5 s later the second is not; 5 s after that the
        // third is not either, although 10 s have passed since the forwarded one, because the
        // second restarted the count; after 10 quiet seconds the fourth is.
        h.clock.advance(wait);
        h.remote->send(addr);
        // These steps also check that nothing was reported, so the message must be fully handled
        // before the count is read.
        h.sync();
        EXPECT_EQ(h.count_of<peer_message::Addr>(), forwarded);
    }
    bitcoin::uint256 hash;
    hash.bytes[0] = 1;
    for (const auto& [wait, reported] : {std::pair{0s, 1u}, {5s, 1u}, {30s, 2u}}) {
        // The same block is announced at about 0 s, 5 s and 35 s. The second announcement is not
        // reported, the third is.
        h.clock.advance(wait);
        h.remote->send(InvMsg{{{kInvBlock, hash}}});
        h.sync();
        EXPECT_EQ(h.count_of<peer_message::NewBlock>(), reported);
    }
}

TEST(Peer, OversizedOrMisplacedMessagesDisconnect) {
    bitcoin::uint256 hash;
    // 1001 addresses and 2001 filter hashes are each one more than the protocol allows in a
    // message. The other cases have a legal size but a filter type that is accepted only as 0, a
    // sendaddrv2 after the handshake, or a payload that ends too early.
    const std::pair<NetworkMessage, std::string> cases[] = {
        {AddrV2Msg{std::vector<AddrV2Entry>(1001, AddrV2Entry{1, 9, 1, Bytes{1, 2, 3, 4}, 8333})}, "MessageTooBig"},
        {CFHeadersMsg{{0, hash, hash, std::vector<bitcoin::uint256>(2001)}}, "MessageTooBig"},
        {CFHeadersMsg{{1, hash, hash, {hash}}}, "UnexpectedMessage"},
        {SendAddrV2Msg{}, "UnexpectedMessage"},
        {UnknownMessage{"uproof", Bytes{1, 2, 3}}, "Parse(UnexpectedEof)"},
    };
    for (const auto& [message, reason] : cases) {
        SCOPED_TRACE(std::string(command_of(message)));
        // Each case ends its connection, so each one gets a new harness.
        PeerHarness h;
        h.complete_handshake();
        h.remote->send(message);
        EXPECT_TRUE(h.wait_for<peer_message::Disconnected>());
        EXPECT_EQ(h.end_reason(), reason);
    }
}

TEST(Peer, AnyPongClearsTheOutstandingPing) {
    PeerHarness h;
    h.complete_handshake();
    h.clock.advance(61s);  // idle: the peer task pings
    ASSERT_TRUE(h.remote->receive_kind<PingMsg>());
    h.remote->send(PongMsg{0xdead});  // not its nonce
    // The pong has to be handled before the clock moves, or the ping could time out first.
    h.sync();
    // The same 61 s and 31 s as in UnansweredPingTimesOut. The pong is the only difference, and it
    // keeps the connection open even with the wrong nonce.
    h.clock.advance(31s);
    h.sync();
    EXPECT_EQ(h.count_of<peer_message::Disconnected>(), 0u);
}

TEST(Peer, FloodIsDisconnectedForItsRate) {
    PeerHarness h;
    h.complete_handshake();
    // One whole second passes and the clock then stands still: the flood goes past 10,000
    // messages per elapsed second however fast this machine handles them.
    h.clock.freeze();
    h.clock.advance(1s);
    // The flood runs on its own thread so that this one can wait for the end. A failed send stops
    // the loop, and the bound of 1,000,000 stops it if the peer never disconnects.
    std::thread flood([&] {
        for (int i = 0; i < 1'000'000 && h.remote->send(MempoolMsg{}); ++i) {
        }
    });
    EXPECT_EQ(h.end_reason(60s), "TooManyMessages");
    flood.join();  // the closed connection stops it
}

TEST(Peer, UnansweredPingTimesOut) {
    PeerHarness h;
    h.complete_handshake();
    h.clock.advance(61s);  // idle: the peer task pings
    ASSERT_TRUE(h.remote->receive_kind<PingMsg>());
    // The ping went out at about 61 s and nothing answers it, so 31 s more takes it past its
    // limit.
    h.clock.advance(31s);
    EXPECT_TRUE(h.wait_for<peer_message::Disconnected>());
    EXPECT_EQ(h.end_reason(), "PingTimeout");
}

TEST(Peer, CleanCloseByThePeerIsEndOfFile) {
    PeerHarness h;
    h.complete_handshake();
    h.remote->close();
    // A close by the remote counts as a transport error, however orderly it was. Only a Shutdown
    // ends with "no error".
    EXPECT_EQ(h.end_reason(), "Transport(Io(Custom { category: \"asio.misc\", code: 2, message: \"End of file\" }))");
}

// A peer asks for a large transaction 80 times and never reads the answers: the write that
// cannot complete ends the connection at the ping time-out, and a Shutdown ends it at once.
TEST(Peer, PeerThatStopsReadingIsDisconnected) {
    // act is what happens once the write is stuck, and reason is how the task must end because of
    // it.
    struct Case {
        const char* what;
        std::function<void(PeerHarness&)> act;
        std::string reason;
    };
    const Case cases[] = {
        {"the write's limit passes",
         [](PeerHarness& h) {
             // Each write has its own limit from its start, so time moves on until the one
             // that cannot complete has seen its limit pass.
             for (int i = 0; i < 50 && h.end_reason(100ms) == "running"; ++i) h.clock.advance(31s);
         },
         "Transport(Io(Os { code: 110, message: \"Connection timed out\" }))"},
        {"the node asks for a shutdown", [](PeerHarness& h) { h.requests.send(node_request::Shutdown{}); },
         "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeerTimings timings = PeerHarness::fast_timings();
        // The first case may advance the clock 50 times by 31 s, 1550 s in all. That stays far
        // below 24 hours, so no ping time-out can end the connection before the write's own limit
        // does.
        timings.idle_before_ping = std::chrono::hours(24);  // no ping of its own meanwhile
        PeerHarness h(timings);
        h.complete_handshake();
        // 80 answers of 400 kB are about 32 MB, far more than is taken up while the remote does
        // not read.
        h.remote->send(GetDataMsg{std::vector<Inventory>(80, {kInvWitnessTx, large_tx().txid()})});
        // One byte received proves that the request was handled and writing has begun. Acting
        // earlier could end the connection before any write was stuck.
        h.remote->read_raw(1);  // the answers are being written
        c.act(h);
        EXPECT_EQ(h.end_reason(), c.reason);
        EXPECT_TRUE(h.wait_for<peer_message::Disconnected>());
    }
}

}  // namespace
}  // namespace tarvenix::wire
