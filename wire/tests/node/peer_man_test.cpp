// The shared peer operations on a node's own tables: sends, the fast-peer choice, bans, the
// common message handling, handshakes, disconnections and the time-out sweep; the saves of
// "peers.json" off the node task.
#include <cmath>
#include <future>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "node_test_support.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;

// `required` is a mask of service bits the peer must offer; with 0 no peer is let go for lacking
// one.
PeerConnectionKind regular(std::uint64_t required = 0) { return PeerConnectionKind::regular(required); }
PeerConnectionKind of(Kind k) { return PeerConnectionKind::of(k); }

class PeerManTest : public ::testing::Test {
protected:
    EngineHarness<> h;
    // Refers into `h`, so it must stay declared after it: members are initialised in the order of
    // declaration.
    NodeCore& node = h.core();
};

// Peers are drawn with weights of one over their latency: 1/100 against 1/300 gives the fast peer
// three draws in four. The peer without a sample has no weight to draw by and must receive
// nothing.
TEST_F(PeerManTest, FastPeerChoiceFollowsLatencyAndSkipsPeersWithoutSample) {
    TestPeer unmeasured = add_peer(node, regular(), kPeerServices, std::nullopt);
    TestPeer fast = add_peer(node, regular(), kPeerServices, 100.0);
    TestPeer slow = add_peer(node, regular(), kPeerServices, 300.0);
    constexpr int kDraws = 20'000;
    for (int i = 0; i < kDraws; ++i) ASSERT_TRUE(node.send_to_fast_peer(node_request::Ping{}, 0));
    EXPECT_TRUE(unmeasured.drain().empty());
    // drain empties the queue, so the counts are kept here and not taken a second time.
    const std::size_t to_fast = fast.drain().size(), to_slow = slow.drain().size();
    EXPECT_EQ(to_fast + to_slow, static_cast<std::size_t>(kDraws));
    const double share = static_cast<double>(to_fast) / kDraws;
    // Expected 0.75; the bound is about seven standard deviations of the draw.
    EXPECT_NEAR(share, 0.75, 0.022);

    // Required services and the left-out peer narrow the candidates.
    EXPECT_EQ(node.send_to_fast_peer(node_request::Ping{}, 0x40).error().kind(), WireError::Kind::NoPeersAvailable);
    // With `fast` left out and the third peer unmeasured, `slow` is the sole candidate. The choice
    // is random, hence the repetition: if the exclusion failed, `fast` would win about three draws
    // in four.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(*node.send_to_fast_peer_inner(node_request::Ping{}, 0, std::span(&fast.id, 1)), slow.id);
}

TEST_F(PeerManTest, OnlyUnmeasuredPeersGiveNoPeersAvailable) {
    // The peer is connected and ready, yet without a latency sample it is no candidate, and the
    // caller sees the same error as with no peers at all.
    add_peer(node, regular(), kPeerServices, std::nullopt);
    EXPECT_EQ(node.send_to_fast_peer(node_request::Ping{}, 0).error().to_string(),
              WireError(WireError::Kind::NoPeersAvailable).to_string());
}

TEST(FastPeerDraw, WeightsThatFormNoDistributionGiveNothing) {
    rt::Random random(1);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An infinite latency weighs 1/inf = 0, so lists of nothing but infinities sum to zero, like
    // the empty list. One NaN spoils the sum even beside a good value.
    const std::vector<std::vector<double>> refused = {{}, {inf}, {inf, inf}, {nan}, {1.0, nan}};
    for (auto latencies : refused) EXPECT_FALSE(choose_fast_peer(latencies, random)) << latencies.size();
    // A peer infinitely slow weighs nothing beside a finite one.
    for (int i = 0; i < 100; ++i) {
        std::vector<double> latencies{5.0, inf};
        EXPECT_EQ(choose_fast_peer(latencies, random), 0u);
    }
}

TEST_F(PeerManTest, BanScoreByKind) {
    struct Row {
        PeerConnectionKind kind;
        int banned_at;  // 0: never
    };
    // A regular peer gains five points an offence and reaches a limit of 100 at the twentieth. An
    // extra peer is banned at its first, a manual one at none.
    const Row rows[] = {{regular(), 20}, {of(Kind::Extra), 1}, {of(Kind::Manual), 0}};
    for (const Row& row : rows) {
        TestPeer p = add_peer(node, row.kind);
        // Runs past the twentieth offence to show that a banned peer stays banned and that further
        // offences are no error.
        for (int offence = 1; offence <= 25; ++offence) {
            ASSERT_TRUE(node.increase_banscore(p.id));
            const bool banned = node.peers.at(p.id).state == PeerStatus::Banned;
            EXPECT_EQ(banned, row.banned_at != 0 && offence >= row.banned_at) << row.kind.text() << " " << offence;
            // The Shutdown must be queued by the very offence that bans. Offences count from 1, so
            // a `banned_at` of 0 never enters here.
            if (row.banned_at == offence) {
                EXPECT_EQ(p.count<node_request::Shutdown>(p.drain()), 1u);
            }
        }
        // Offences of a manual peer are not even counted; its score does not merely stay below the
        // limit.
        if (row.banned_at == 0) {
            EXPECT_EQ(node.peers.at(p.id).banscore, 0u);
        }
    }
}

TEST_F(PeerManTest, BroadcastReachesReadyPeersAndAnnouncesTransactionsToFullRelayOnly) {
    TestPeer r = add_peer(node, regular());
    TestPeer m = add_peer(node, of(Kind::Manual));
    TestPeer e = add_peer(node, of(Kind::Extra));
    // Left in its handshake by the last argument, so it is in the peers table but not ready.
    TestPeer waiting = add_peer(node, regular(), kPeerServices, std::nullopt, false);
    node.broadcast_to_peers(node_request::Ping{});
    node.broadcast_to_peers(node_request::BroadcastTransaction{});
    EXPECT_EQ(r.drain().size(), 2u);
    EXPECT_EQ(m.drain().size(), 2u);
    // Two broadcasts went out but the extra peer gets one message: the transaction passes it by,
    // the ping does not.
    const auto extra = e.drain();
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<node_request::Ping>(extra[0]));
    EXPECT_TRUE(waiting.drain().empty());
    // A peer still in its handshake gets nothing, and that is no error.
    EXPECT_TRUE(node.send_to_peer(waiting.id, node_request::Ping{}));
}

TEST_F(PeerManTest, AddressesTimedTenMinutesAheadAreIgnored) {
    TestPeer p = add_peer(node, regular());
    const std::uint32_t t = static_cast<std::uint32_t>(h.clock.unix_now());
    std::vector<AddrV2Entry> entries;
    // Values on both sides of the limit, which is strict: 599 seconds ahead is kept, while 600 and
    // 601 are dropped. The last address byte is the offset modulo 256 (87, 88, 89), so the three
    // addresses differ and the survivor can be recognised.
    for (std::uint32_t ahead : {599u, 600u, 601u})
        entries.push_back({t + ahead, kPeerServices, 1, Bytes{9, 9, 9, static_cast<std::uint8_t>(ahead % 256)}, 8333});
    const std::size_t before = node.address_man.size();
    ASSERT_TRUE(node.handle_peer_msg_common(p.id, peer_message::Addr{entries}, h.clock.now()));
    EXPECT_EQ(node.address_man.size(), before + 1);
    const auto all = node.address_man.get_all_addresses();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const LocalAddress& a) {
        return a.address.address == AddrV2::ipv4({9, 9, 9, 599 % 256});
    }));
    EXPECT_FALSE(node.inflight.contains(InflightRequests::get_addresses()));
}

TEST_F(PeerManTest, SurplusPeerBecomesAddrFetchAndLeavesAfterItsAddresses) {
    // Ten regular peers bring the node to the point where one more without required services is
    // surplus.
    for (int i = 0; i < 10; ++i) add_peer(node, regular());
    ASSERT_EQ(node.connected_peers(), 10u);
    // The eleventh peer demands service 0x1000 and stays regular: a peer taken for a service it
    // offers is not surplus.
    TestPeer utreexo = add_peer(node, regular(0x1000));
    EXPECT_EQ(node.peers.at(utreexo.id).kind.kind, Kind::Regular);
    TestPeer surplus = add_peer(node, regular());
    EXPECT_EQ(node.peers.at(surplus.id).kind.kind, Kind::AddrFetch);
    EXPECT_EQ(node.inflight.at(InflightRequests::get_addresses()).peer, surplus.id);
    // A peer kept for its addresses is in `peers` but not in `peer_ids`, the list of peers that
    // finished as lasting connections.
    EXPECT_EQ(std::count(node.peer_ids.begin(), node.peer_ids.end(), surplus.id), 0);

    // Even an empty address list counts as the answer, after which the peer is told to shut down.
    ASSERT_TRUE(node.handle_peer_msg_common(surplus.id, peer_message::Addr{}, h.clock.now()));
    EXPECT_EQ(surplus.count<node_request::Shutdown>(surplus.drain()), 1u);
}

TEST_F(PeerManTest, FeelerIsTriedWithItsServicesAndNeverListed) {
    // The handshake is left to the test, because add_peer drains the queue after its own and would
    // swallow the Shutdown checked below.
    TestPeer feeler = add_peer(node, of(Kind::Feeler), kPeerServices | 0x40, std::nullopt, false);
    const auto ready = peer_message::PeerReady{.address_id = feeler.address_id,
                                               .kind = of(Kind::Feeler),
                                               .user_agent = "/f/",
                                               .services = kPeerServices | 0x40,
                                               .clock_offset = 0,
                                               .version = 70016,
                                               .height = 1,
                                               .peer_id = feeler.id,
                                               .transport = TransportProtocol::V2};
    ASSERT_TRUE(node.handle_peer_ready(feeler.id, ready));
    EXPECT_EQ(feeler.count<node_request::Shutdown>(feeler.drain()), 1u);
    EXPECT_TRUE(node.peer_ids.empty());
    const LocalAddress* entry = node.address_man.find(feeler.address_id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state.kind(), AddressState::Kind::Tried);
    EXPECT_EQ(entry->services, kPeerServices | 0x40);
}

TEST_F(PeerManTest, RegularPeerWithoutRequiredServicesIsLetGo) {
    // kPeerServices lacks bit 0x40, so the handshake succeeds but the demand is not met. The
    // address was reached all the same, and is therefore marked tried and not failed.
    TestPeer p = add_peer(node, regular(0x40));  // offers no compact filters
    EXPECT_TRUE(node.peer_ids.empty());
    EXPECT_FALSE(node.has_compact_filters_peer());
    EXPECT_EQ(node.address_man.find(p.address_id)->state.kind(), AddressState::Kind::Tried);
    // Bit 0x1000 is among the services offered, so this peer is listed and its address becomes
    // connected.
    TestPeer good = add_peer(node, regular(0x1000));
    EXPECT_EQ(node.peer_ids, std::vector<PeerId>{good.id});
    EXPECT_TRUE(node.has_utreexo_peers());
    EXPECT_EQ(node.address_man.find(good.address_id)->state.kind(), AddressState::Kind::Connected);
}

TEST_F(PeerManTest, DisconnectionWritesTheAddressStateOfTheViewsState) {
    TestPeer awaiting = add_peer(node, regular(), kPeerServices, std::nullopt, false);
    TestPeer ready = add_peer(node, regular());
    TestPeer banned = add_peer(node, regular());
    // Banning marks the view, which stays in `peers` until handle_disconnection removes it and
    // reads its state.
    ASSERT_TRUE(node.disconnect_and_ban(banned.id));
    const std::uint64_t now = h.clock.unix_now();
    for (const TestPeer* p : {&awaiting, &ready, &banned}) ASSERT_TRUE(node.handle_disconnection(p->id, p->address_id));
    EXPECT_TRUE(node.peers.empty());
    EXPECT_TRUE(node.peer_ids.empty());
    EXPECT_FALSE(node.has_utreexo_peers());
    // The view's state at the end decides what the address book records: still in handshake gives
    // failed, ready gives tried, and banned gives a ban that runs 86'400 seconds, one day, from
    // now.
    EXPECT_EQ(node.address_man.find(awaiting.address_id)->state, AddressState::failed(now));
    EXPECT_EQ(node.address_man.find(ready.address_id)->state, AddressState::tried(now));
    EXPECT_EQ(node.address_man.find(banned.address_id)->state, AddressState::banned(now + 86'400));

    // The ban survives a save and a reload of "peers.json".
    ASSERT_TRUE(node.save_peers());
    Rng rng(1);
    auto reloaded = read_addresses_file(h.dir.path() / "peers.json", rng);
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(std::any_of(reloaded->begin(), reloaded->end(), [&](const LocalAddress& a) {
        return a.id == banned.address_id && a.state == AddressState::banned(now + 86'400);
    }));
}

TEST_F(PeerManTest, DisconnectionMovesRequestsAndFailsUserCallers) {
    // With latencies of 1 and 1e9 the draw falls on `leaving` in all but about one case in a
    // billion, and the assertion on the request's peer below confirms it.
    TestPeer leaving = add_peer(node, regular(), kPeerServices, 1.0);
    TestPeer other = add_peer(node, regular(), kPeerServices, 1e9);
    bitcoin::uint256 hash;
    hash.bytes[0] = 1;
    ASSERT_TRUE(node.request_blocks(std::span(&hash, 1)));
    ASSERT_EQ(node.inflight.at(InflightRequests::blocks(hash)).peer, leaving.id);
    auto [reply, answer] = rt::oneshot<NodeResponse>();
    node.inflight_user_requests[user_request::Block{hash}] = InflightUserRequest{leaving.id, node.now(), false, {}};
    node.inflight_user_requests.at(user_request::Block{hash}).replies.push_back(std::move(reply));

    ASSERT_TRUE(node.handle_disconnection(leaving.id, leaving.address_id));
    // The block request moves to the remaining peer under the same key, and that peer is really
    // sent a GetBlock.
    EXPECT_EQ(node.inflight.at(InflightRequests::blocks(hash)).peer, other.id);
    EXPECT_EQ(other.count<node_request::GetBlock>(other.drain()), 1u);
    // A user's request is not moved on: its entry goes and the caller gets no response.
    EXPECT_TRUE(node.inflight_user_requests.empty());
    EXPECT_FALSE(answer.try_receive());
}

TEST_F(PeerManTest, UnansweredHeadersByKindOfPeer) {
    struct Row {
        Kind kind;
        bool another_peer;
        bool disconnected;
        bool reissued;
    };
    // A regular peer that leaves headers unanswered is dropped, a manual one is kept, and in both
    // cases the request is sent again when someone is there to ask.
    const Row rows[] = {
        {Kind::Regular, true, true, true},
        {Kind::Manual, true, false, true},
        {Kind::Regular, false, true, false},  // nobody else to ask: the entry is kept
    };
    for (const Row& row : rows) {
        // Each row needs its own harness, since peers, requests and the advanced clock would
        // otherwise carry over.
        EngineHarness<> fresh;
        NodeCore& n = fresh.core();
        TestPeer asked = add_peer(n, PeerConnectionKind{row.kind, 0}, kPeerServices, 1.0);
        std::optional<TestPeer> other;
        if (row.another_peer) other = add_peer(n, regular(), kPeerServices, 1.0);
        const rt::SteadyTime sent = n.now();
        n.inflight.insert_or_assign(InflightRequests::headers(), InflightEntry{asked.id, sent});

        // The time-out is strict: at 120 seconds the entry must still stand, and one more second
        // makes it late.
        fresh.clock.advance(120s);
        n.check_for_timeout();
        ASSERT_EQ(n.inflight.at(InflightRequests::headers()).peer, asked.id) << "120 whole seconds are not past";
        fresh.clock.advance(1s);
        n.check_for_timeout();

        EXPECT_EQ(!n.peers.contains(asked.id), row.disconnected);
        // at() throws if the entry is gone, so this also checks that the request is never lost,
        // even when the lone peer has left.
        const auto& entry = n.inflight.at(InflightRequests::headers());
        // A reissue stamps a new time on the entry; an unchanged time means that it was left as it
        // was.
        EXPECT_EQ(entry.sent != sent, row.reissued);
        if (!row.reissued) {
            EXPECT_EQ(entry.peer, asked.id);
        }
        // Both peers have the same latency, so for the manual row the draw may pick either. The
        // counts are added up, and just one new GetHeaders may exist between them.
        std::size_t asked_again = other ? other->count<node_request::GetHeaders>(other->drain()) : 0;
        asked_again += asked.count<node_request::GetHeaders>(asked.drain());
        EXPECT_EQ(asked_again, row.reissued ? 1u : 0u);
    }
}

TEST_F(PeerManTest, UnrequestedScoredMessagesCostScoreAndAnsweredOnesDoNot) {
    TestPeer p = add_peer(node, regular());
    // No UtreexoState or FilterHeaders request is in flight, so each message costs five points,
    // which makes the 10 below.
    ASSERT_TRUE(node.handle_peer_msg_common(p.id, peer_message::UtreexoState{}, h.clock.now()));
    ASSERT_TRUE(node.handle_peer_msg_common(p.id, peer_message::FilterHeaders{}, h.clock.now()));
    EXPECT_EQ(node.peers.at(p.id).banscore, 10u);
    // Messages from an unknown peer are dropped untouched.
    EXPECT_FALSE(*node.handle_peer_msg_common(999, peer_message::UtreexoState{}, h.clock.now()));
    // Block messages are the phase's.
    auto left = node.handle_peer_msg_common(p.id, peer_message::NewBlock{}, h.clock.now());
    // The call succeeds and hands the message back, which tells the caller that the phase still
    // has to handle it.
    ASSERT_TRUE(left && *left);
}

TEST_F(PeerManTest, HandshakeLatencyIsMeasuredFromTheAttempt) {
    // add_peer enters the connection attempt in `inflight` with the current time, and that entry
    // is the start of the measurement. No sample is added here, so the value below comes from
    // record_latency alone.
    TestPeer p = add_peer(node, regular(), kPeerServices, std::nullopt, false);
    h.clock.advance(250ms);
    node.record_latency(p.id, peer_message::PeerReady{.address_id = p.address_id,
                                                      .kind = regular(),
                                                      .user_agent = {},
                                                      .services = 0,
                                                      .clock_offset = 0,
                                                      .version = 0,
                                                      .height = 0,
                                                      .peer_id = p.id,
                                                      .transport = TransportProtocol::V2},
                        h.clock.now());
    ASSERT_TRUE(node.peers.at(p.id).latency.value());
    EXPECT_NEAR(*node.peers.at(p.id).latency.value(), 250.0, 50.0);
}

// ---- saves of "peers.json" -------------------------------------------------------------------

std::vector<LocalAddress> book_of(std::uint32_t first, std::uint32_t count) {
    std::vector<LocalAddress> out;
    // routable puts the low 16 bits of `n` into the key and derives the id from `n`, so books over
    // separate ranges share no address.
    for (std::uint32_t n = first; n < first + count; ++n) out.push_back(routable(n));
    return out;
}

// Builds the expected contents with the same conversion and dump as the node's own code, so a test
// can compare the file byte for byte. `now` has to be the time given to the save.
std::string file_text(const std::vector<LocalAddress>& entries, std::uint64_t now) {
    std::vector<DiskLocalAddress> disk;
    for (const LocalAddress& e : entries) disk.push_back(DiskLocalAddress::from_local(e, now));
    return dump_disk_addresses(disk);
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    // On a pipe, read returns 0 once every writer has closed its end, so this collects one whole
    // write however it is split into pieces.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            // A signal may interrupt a blocking read before any data arrives; that is not a
            // failure, so it tries again.
            if (errno == EINTR) continue;
            // An ASSERT macro returns without a value and would not compile in a function
            // returning a string.
            ADD_FAILURE() << "read: " << errno;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The temporary file is a FIFO: the pool's write of a book larger than a pipe holds until
// the test reads it, and then fails at the sync, which also removes the FIFO.
TEST(PeerFileSaves, SavesAskedDuringAWriteLandAfterItTheNewestLast) {
    tarvenix::testing::TempDir dir;
    rt::Runtime runtime(rt::RuntimeOptions{1, 2, "tvx-save-test"});
    PeerFileSaver saver(runtime);
    const auto path = dir.path() / "peers.json";
    auto tmp = path;
    // Appends to the whole name, giving "peers.json.tmp". It must match the name the saver writes
    // through, or the save would never meet the FIFO.
    tmp += ".tmp";
    // Must exist before the first save, which then opens the FIFO in place of creating a regular
    // file.
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    const auto held = book_of(0, 2000), queued = book_of(5000, 3), newest = book_of(6000, 2);
    // The writer blocks once the pipe is full, so the text has to exceed its capacity clearly.
    // Four times 65'536 is 262'144 bytes, which 2000 entries pass at about 132 bytes each.
    ASSERT_GT(file_text(held, 10).size(), 4u * 65'536) << "more than a pipe holds";

    saver.save_in_background(path, held, 10);
    // Opens once the pool has begun writing `held`.
    const UniqueFd fifo(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    // Asked while the first write is stuck in the pipe, so this save has to wait its turn.
    saver.save_in_background(path, queued, 20);
    // save_now blocks until its save is done, so it runs on another thread. Called here, it would
    // wait for the first write while nobody emptied the pipe.
    auto last = std::async(std::launch::async, [&] { return saver.save_now(path, newest, 30); });
    // No other save wrote into the FIFO beside the one under way.
    EXPECT_EQ(read_to_end(fifo.get()), file_text(held, 10));
    EXPECT_TRUE(last.get());
    // The first save failed at its sync, yet waiting reports success, as later saves have landed
    // since.
    EXPECT_TRUE(saver.wait());

    Rng rng(1);
    const auto landed = read_addresses_file(path, rng);
    ASSERT_TRUE(landed);
    // The newest book replaces the file whole: nothing of `queued` is mixed in, nor does it land
    // afterwards.
    EXPECT_EQ(*landed, newest);
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(PeerFileSaves, AFailedBackgroundSaveIsReportedToTheWaiter) {
    tarvenix::testing::TempDir dir;
    rt::Runtime runtime(rt::RuntimeOptions{1, 1, "tvx-save-test"});
    PeerFileSaver saver(runtime);
    // The directory "missing" is never created, so the file cannot be opened. The call itself
    // returns nothing, and the error waits for wait().
    saver.save_in_background(dir.path() / "missing" / "peers.json", book_of(0, 2), 1);
    const auto failed = saver.wait();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), WireError::Kind::Io);
    // The next save stands on its own.
    saver.save_in_background(dir.path() / "peers.json", book_of(0, 2), 1);
    // Success here shows that the earlier error does not stick to the saver.
    EXPECT_TRUE(saver.wait());
}

// A save left on the queue of a runtime that has shut down never runs: waiting for it must
// not hang the shut-down that follows.
TEST(PeerFileSaves, WaitingGivesUpOnceTheRuntimeStops) {
    tarvenix::testing::TempDir dir;
    rt::Runtime runtime(rt::RuntimeOptions{1, 1, "tvx-save-test"});
    PeerFileSaver saver(runtime);
    // Shut down before the save is asked for, so that no thread is left to run it.
    runtime.shutdown();
    saver.save_in_background(dir.path() / "peers.json", book_of(0, 2), 1);
    EXPECT_FALSE(saver.wait());
    // save_now gives up in the same way and does not fall back to writing on the calling thread,
    // as the missing file confirms.
    EXPECT_FALSE(saver.save_now(dir.path() / "peers.json", book_of(0, 2), 1));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "peers.json"));
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
