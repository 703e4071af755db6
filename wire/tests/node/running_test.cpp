// The running phase over peers put straight into the node's tables: its tick steps and
// periods, block announcements, headers from extra peers and deep forks, missing blocks, and
// the compact-filter download with its bounds on who may fill memory with filters.
#include <gtest/gtest.h>

#include <filesystem>

#include "compact_filters/flat_filters_store.hpp"
#include "node_test_support.hpp"
#include "phase_test_support.hpp"
#include "sync_harness.hpp"
#include "test_chain.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;

PeerConnectionKind regular() { return PeerConnectionKind::regular(service_flags::NETWORK); }

// Picks out the requests of type R in the order they were sent and skips the rest. Where a drained
// list is passed in directly, the other kinds are gone for later checks, so a test that needs two
// kinds keeps the list in a variable first.
template <class R>
std::vector<R> of_kind(const std::vector<NodeRequest>& seen) {
    std::vector<R> out;
    for (const NodeRequest& r : seen)
        if (const R* m = std::get_if<R>(&r)) out.push_back(*m);
    return out;
}

// Drives a RunningNode by hand: a test fills the node's tables, delivers single messages or runs
// single ticks, and reads what each peer was sent. The members depend on their order: `node`
// refers into `h`, and the clock is frozen before `ctx` takes its starting time from it.
class RunningTest : public ::testing::Test {
protected:
    EngineHarness<ContextKind::Running> h;
    NodeCore& node = h.core();
    // Periods and windows held exactly, however fast the machine runs.
    bool frozen_ = (h.clock.freeze(), true);
    // Shares the harness's chain state, so headers accepted through `h` are at once known here.
    // The time given is the frozen one, from which a test's advances are counted exactly.
    RunningNode ctx{h.chain_state, h.clock.now()};

    void deliver_from(const TestPeer& peer, PeerMessages message) { deliver(h, ctx, peer.id, std::move(message)); }
    rt::LoopControl run_tick() { return tick(h, ctx); }

    void enable_filters() {
        auto store = compact_filters::FlatFiltersStore::open(h.dir.path() / "cfilters");
        ASSERT_TRUE(store);
        node.block_filters = std::make_shared<compact_filters::NetworkFilters>(std::move(*store));
    }
    // The height of the last filter stored; the next one to store is one above it.
    std::uint32_t filter_height() { return node.block_filters->get_height().value(); }
    // The message names its block by hash and carries no height, so the tests accept the headers
    // first for the node to place the filter.
    peer_message::BlockFilter filter_at(const bridge::Chain& chain, std::uint32_t height) {
        return {chain.at(height).hash, chain.at(height).filter};
    }
};

// The five seconds run from the first announcement, not from the latest. B comes 4 seconds after A
// and counts; C comes 6 seconds after A and is left out, though only 2 seconds after B.
TEST_F(RunningTest, AnnouncementsKeepCoAnnouncersWithinFiveSecondsAndAskHeadersOnce) {
    TestPeer a = add_peer(node, regular());
    TestPeer b = add_peer(node, regular());
    TestPeer c = add_peer(node, regular());
    const bitcoin::uint256 x = some_hash(1);

    deliver_from(a, peer_message::NewBlock{x});
    EXPECT_EQ(of_kind<node_request::GetHeaders>(a.drain()).size(), 1u);
    EXPECT_EQ(node.inflight.at(InflightRequests::headers()).peer, a.id);

    // Only the repeat itself is ignored, not for want of a free headers slot.
    node.inflight.erase(InflightRequests::headers());
    deliver_from(a, peer_message::NewBlock{x});
    EXPECT_TRUE(a.drain().empty());

    h.clock.advance(4s);
    deliver_from(b, peer_message::NewBlock{x});
    h.clock.advance(2s);
    deliver_from(c, peer_message::NewBlock{x});
    EXPECT_EQ(ctx.announced_blocks.at(x).peers, (std::vector<PeerId>{a.id, b.id}));
}

TEST_F(RunningTest, AnnouncementTableIsEmptiedAbove143AndLosesHourOldEntries) {
    TestPeer a = add_peer(node, regular());
    // The size is checked before the new entry goes in. The 144th hash finds 143 entries, which is
    // not above the limit, and is added; the next one finds 144, empties the table and is then its
    // only entry.
    for (std::uint32_t n = 0; n < 144; ++n) deliver_from(a, peer_message::NewBlock{some_hash(n)});
    EXPECT_EQ(ctx.announced_blocks.size(), 144u);
    deliver_from(a, peer_message::NewBlock{some_hash(500)});
    EXPECT_EQ(ctx.announced_blocks.size(), 1u);

    h.clock.advance(3601s);
    deliver_from(a, peer_message::NewBlock{some_hash(501)});
    EXPECT_EQ(ctx.announced_blocks.size(), 1u);
    // The size is 1 before and after, so only this check shows that the hour-old entry went and
    // the new one took its place.
    EXPECT_TRUE(ctx.announced_blocks.contains(some_hash(501)));
}

// `loud` has one announcement to its name and `quiet` has none, so `quiet` has to make room.
// Header 11 is new because the chain state ends at 10, and it connects to that tip.
TEST_F(RunningTest, ExtraPeerWithNewHeadersReplacesTheQuietestRegularPeer) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 10);
    TestPeer loud = add_peer(node, regular());
    TestPeer quiet = add_peer(node, regular());
    TestPeer extra = add_peer(node, PeerConnectionKind::of(Kind::Extra));
    deliver_from(loud, peer_message::NewBlock{chain->at(5).hash});
    // Drops what the announcement caused, so that the later drain shows only what the extra peer's
    // headers led to.
    loud.drain();

    deliver_from(extra, peer_message::Headers{{chain->at(11).block.header}});
    EXPECT_EQ(of_kind<node_request::Shutdown>(quiet.drain()).size(), 1u);
    EXPECT_TRUE(of_kind<node_request::Shutdown>(loud.drain()).empty());
    EXPECT_EQ(node.peers.at(extra.id).kind.kind, Kind::BlockRelay);
    // The change of kind must leave the id listed exactly once, neither missing nor doubled.
    EXPECT_EQ(std::count(node.peer_ids.begin(), node.peer_ids.end(), extra.id), 1);
    // The new tip is fetched from the one that brought it.
    const auto asked = of_kind<node_request::GetBlock>(extra.drain());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (node_request::GetBlock{{chain->at(11).hash}, false}));
    EXPECT_EQ(node.inflight.at(InflightRequests::blocks(chain->at(11).hash)).peer, extra.id);
}

TEST_F(RunningTest, ExtraPeerWithNothingNewIsBannedAtOnce) {
    TestPeer regular_peer = add_peer(node, regular());
    TestPeer extra = add_peer(node, PeerConnectionKind::of(Kind::Extra));
    deliver_from(extra, peer_message::Headers{});
    EXPECT_EQ(node.peers.at(extra.id).state, PeerStatus::Banned);
    EXPECT_EQ(of_kind<node_request::Shutdown>(extra.drain()).size(), 1u);
    // The regular peer is neither shut down nor asked for anything: an extra peer that brings
    // nothing replaces nobody.
    EXPECT_TRUE(regular_peer.drain().empty());
}

TEST_F(RunningTest, HeadersForkingDeeperThan288BelowTheTipBanTheSender) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 300);
    struct Row {
        std::uint32_t fork_at;  // height of the fork's parent
        bool banned;
    };
    // With the tip at 300, a parent at 12 lies 300 - 12 = 288 below it and is still accepted; a
    // parent at 11 lies 289 below and costs the sender its connection. The accepted fork ends at
    // height 13, far below the tip, so the second row is measured from 300 as well.
    for (const Row row : {Row{12, false}, Row{11, true}}) {
        TestPeer peer = add_peer(node, regular());
        const bridge::Chain fork = chain->fork(row.fork_at, 1, 7);
        deliver_from(peer, peer_message::Headers{{fork.tip().block.header}});
        EXPECT_EQ(node.peers.at(peer.id).state == PeerStatus::Banned, row.banned) << row.fork_at;
        EXPECT_EQ(h.chain_state->get_block_header(fork.tip().hash).has_value(), !row.banned) << row.fork_at;
    }
    TestPeer orphan_sender = add_peer(node, regular());
    bitcoin::BlockHeader orphan = chain->at(20).block.header;
    // The parent is now a hash that the chain state does not hold, so there is no fork point to
    // measure from. A parent that is absent counts against the sender, unlike a read that fails,
    // which the next test covers.
    orphan.prev_blockhash = some_hash(9);
    deliver_from(orphan_sender, peer_message::Headers{{orphan}});
    EXPECT_EQ(node.peers.at(orphan_sender.id).state, PeerStatus::Banned);
}

// A failed read says nothing about the headers, so the sender must stay Ready. Only the chain
// state is swapped for one with a failing store; the node and its peer table are the fixture's
// own.
TEST_F(RunningTest, HeadersMeetingAnUnreadableStoreBanNobody) {
    tarvenix::testing::TempDir other;
    tarvenix::testing::FailingStore* failing = nullptr;
    ChainSetup setup;
    setup.failing_store = true;
    auto chain_state = open_chain(other.path(), h.clock, setup, &failing);
    ASSERT_TRUE(chain_state && failing);
    RunningNode reading{chain_state, h.clock.now()};
    const auto chain = long_chain();
    TestPeer peer = add_peer(node, regular());
    failing->fail_header_reads = true;
    deliver(h, reading, peer.id, peer_message::Headers{{chain->at(1).block.header}});
    EXPECT_EQ(node.peers.at(peer.id).state, PeerStatus::Ready);
    // Reads have to work again before the last check, or it would pass merely because the lookup
    // failed.
    failing->fail_header_reads = false;
    EXPECT_FALSE(chain_state->get_block_header(chain->at(1).hash));
}

TEST_F(RunningTest, MissingBlocksAreAskedAtMostAThousandPerTick) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 1010);
    TestPeer peer = add_peer(node, regular());
    // A held block and one a user waits for are left to what holds or waits for them.
    node.blocks.insert_or_assign(chain->at(3).hash,
                                 InflightBlock::create(std::make_shared<const bitcoin::Block>(chain->at(3).block), 0));
    // Marks the save, connection and feeler steps as just done. The clock stands still, so none of
    // them falls due in the three ticks below.
    node.last_peer_db_dump = node.last_connection = node.last_feeler = h.clock.now();

    // Counts hashes and not requests, since one request can carry many hashes.
    auto asked = [&] {
        std::size_t n = 0;
        for (const auto& r : of_kind<node_request::GetBlock>(peer.drain())) n += r.hashes.size();
        return n;
    };
    run_tick();
    EXPECT_EQ(asked(), 1000u);
    run_tick();
    // Of the 1010 blocks one is held, which leaves 1009 to ask for: 1000 in the first tick and 9
    // in this one. The third tick asks for none, because all of them are in flight and no time
    // passes for them to expire.
    EXPECT_EQ(asked(), 9u);
    run_tick();
    EXPECT_EQ(asked(), 0u);
}

TEST_F(RunningTest, BlockAUserWaitsForGoesToTheUserAndIsFetchedAgain) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 2);
    TestPeer peer = add_peer(node, regular());
    const bitcoin::uint256 wanted = chain->at(1).hash;
    // The block is put in flight first, so that its arrival answers a request and is not an
    // unasked block.
    ASSERT_TRUE(node.request_blocks(std::span(&wanted, 1)));
    auto [reply, answer] = rt::oneshot<NodeResponse>();
    node.inflight_user_requests[user_request::Block{wanted}] = InflightUserRequest{peer.id, node.now(), false, {}};
    // The reply is moved in afterwards because an initializer list would copy its elements.
    node.inflight_user_requests.at(user_request::Block{wanted}).replies.push_back(std::move(reply));
    // Clears the first request for the block, so that a later one can only be the new fetch.
    peer.drain();

    deliver_from(peer, peer_message::Block{chain->at(1).block});
    // The answer must be there as soon as the delivery returns, without a tick in between.
    const auto got = answer.try_receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::get<node_response::Block>(*got).block.has_value());
    // The user's copy is not kept for validation, so the block still counts as missing and the
    // next tick has to ask for it again.
    EXPECT_FALSE(node.blocks.contains(wanted));

    node.last_peer_db_dump = node.last_connection = node.last_feeler = h.clock.now();
    run_tick();
    bool again = false;
    // Block 2 is missing too and may be asked in the same tick, so the check looks for the wanted
    // hash among the others instead of comparing whole requests.
    for (const auto& r : of_kind<node_request::GetBlock>(peer.drain()))
        again |= std::find(r.hashes.begin(), r.hashes.end(), wanted) != r.hashes.end();
    EXPECT_TRUE(again);
}

TEST_F(RunningTest, FirstFilterBatchFollowsTheStartHeight) {
    const auto chain = long_chain();
    struct Row {
        std::optional<std::int32_t> start;
        std::uint32_t tip;
        std::uint32_t first;
        std::uint32_t stop;
    };
    // A negative start counts back from the tip: 1000 - 100 = 900, and the batch ends at the tip.
    // With the tip at 50 the count would pass below the chain's start, so it begins at 1. Without
    // a start height the batch begins at 1 and covers 500 heights, or fewer when the tip comes
    // sooner.
    const Row rows[] = {{-100, 1000, 900, 1000}, {-100, 50, 1, 50}, {std::nullopt, 1000, 1, 500}, {std::nullopt, 50, 1, 50}};
    for (const Row& row : rows) {
        // Each row needs a node of its own, since the tip and the filter store of an earlier row
        // would change the next one's batch.
        EngineHarness<ContextKind::Running> fresh;
        accept_headers(fresh, *chain, 1, row.tip);
        auto store = compact_filters::FlatFiltersStore::open(fresh.dir.path() / "cfilters");
        ASSERT_TRUE(store);
        fresh.core().block_filters = std::make_shared<compact_filters::NetworkFilters>(std::move(*store));
        fresh.core().config.filter_start_height = row.start;
        TestPeer peer = add_peer(fresh.core(), regular(), kPeerServices | service_flags::COMPACT_FILTERS);
        RunningNode running(fresh.chain_state, fresh.clock.now());
        // Called directly and not through a tick, so that no other step adds requests.
        ASSERT_TRUE(running.download_filters(fresh.core()));
        const auto asked = of_kind<node_request::GetFilter>(peer.drain());
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], (node_request::GetFilter{chain->at(row.stop).hash, row.first})) << row.tip;
        EXPECT_EQ(fresh.core().last_filter, chain->at(row.stop).hash);
    }
}

TEST_F(RunningTest, FiltersAreStoredInHeightOrderOnlyFromTheAskedPeerWithinItsBatch) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 600);
    enable_filters();
    // With height 1 already stored, the batch runs over 500 heights from 2 to 501.
    ASSERT_TRUE(node.block_filters->set_height(1));
    TestPeer asked = add_peer(node, regular(), kPeerServices | service_flags::COMPACT_FILTERS);
    // The very large last argument steers the choice towards the other peer; the assertion on the
    // in-flight entry below confirms it before the test relies on it.
    TestPeer other = add_peer(node, regular(), kPeerServices | service_flags::COMPACT_FILTERS, 1e9);
    ASSERT_TRUE(ctx.download_filters(node));
    ASSERT_EQ(node.inflight.at(InflightRequests::get_filters()).peer, asked.id);
    ASSERT_EQ(node.last_filter, chain->at(501).hash);

    // A flood from a peer not asked, and heights outside the batch, leave nothing behind.
    for (std::uint32_t height = 2; height <= 600; ++height) deliver_from(other, filter_at(*chain, height));
    for (std::uint32_t height = 502; height <= 600; ++height) deliver_from(asked, filter_at(*chain, height));
    deliver_from(asked, filter_at(*chain, 1));
    EXPECT_TRUE(ctx.pending_filters.empty());
    EXPECT_EQ(filter_height(), 1u);

    // Height 3 is inside the batch but 2 is still missing, so it waits and the stored height stays
    // at 1. When 2 arrives, both are stored in one go and nothing is left waiting.
    deliver_from(asked, filter_at(*chain, 3));
    EXPECT_EQ(filter_height(), 1u);
    deliver_from(asked, filter_at(*chain, 2));
    EXPECT_EQ(filter_height(), 3u);
    EXPECT_TRUE(ctx.pending_filters.empty());
}

TEST_F(RunningTest, BatchAskedAgainDropsItsPendingFiltersAndSkipsNoHeight) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 600);
    enable_filters();
    TestPeer first = add_peer(node, regular(), kPeerServices | service_flags::COMPACT_FILTERS, 1.0);
    TestPeer second = add_peer(node, regular(), kPeerServices | service_flags::COMPACT_FILTERS, 1e9);
    ASSERT_TRUE(ctx.download_filters(node));
    ASSERT_EQ(node.inflight.at(InflightRequests::get_filters()).peer, first.id);
    second.drain();
    deliver_from(first, filter_at(*chain, 1));
    // Height 1 was stored on arrival as the next in line; 5 has to wait for 2, 3 and 4.
    deliver_from(first, filter_at(*chain, 5));
    EXPECT_EQ(ctx.pending_filters.size(), 1u);

    // The peer leaves: the batch goes to the other from the next height to store.
    ASSERT_TRUE(node.handle_disconnection(first.id, first.address_id));
    const auto again = of_kind<node_request::GetFilter>(second.drain());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], (node_request::GetFilter{chain->at(500).hash, 2}));

    // A size of 1 with height 4 in it proves that the first peer's filter 5 is gone: filters
    // waiting from one peer are not mixed into a batch that is now another's.
    deliver_from(second, filter_at(*chain, 4));
    EXPECT_EQ(ctx.pending_filters.size(), 1u);
    EXPECT_TRUE(ctx.pending_filters.contains(4));
    // Height 4 is sent a second time here while it may still be waiting; the duplicate must
    // neither stall the batch nor shift the height.
    for (std::uint32_t height = 2; height <= 500; ++height) deliver_from(second, filter_at(*chain, height));
    EXPECT_EQ(filter_height(), 500u);
    // The batch was complete: the next one was asked at once.
    const auto next = of_kind<node_request::GetFilter>(second.drain());
    ASSERT_EQ(next.size(), 1u);
    // A full batch from 501 would end at 1000, but the tip at 600 cuts it short.
    EXPECT_EQ(next[0], (node_request::GetFilter{chain->at(600).hash, 501}));
}

TEST_F(RunningTest, TickWithoutReadyPeersSavesAndSweepsButAsksNothing) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 20);
    enable_filters();
    TestPeer waiting = add_peer(node, regular(), kPeerServices | service_flags::COMPACT_FILTERS, 50.0, false);
    // More than an hour passes, so the hourly steps and the shorter periods all fall due in the
    // one tick.
    h.clock.advance(3601s);
    // Otherwise the waiting peer's own connection attempt would be an hour old when the tick runs.
    node.inflight.erase(InflightRequests::connect(waiting.id));

    EXPECT_EQ(run_tick(), rt::LoopControl::Continue);
    // The save is not finished when the tick returns, so the test waits for it before looking for
    // the file.
    ASSERT_TRUE(node.peer_file.wait());
    EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "peers.json"));
    EXPECT_EQ(ctx.last_address_sweep, h.clock.now());
    EXPECT_EQ(node.last_connection, h.clock.now());
    EXPECT_EQ(node.last_feeler, h.clock.now());
    for (const auto& r : waiting.drain()) ADD_FAILURE() << "sent request " << r.index();
    // Connection attempts of the upkeep aside, nothing is outstanding.
    for (const auto& [key, entry] : node.inflight)
        EXPECT_EQ(key.kind, InflightRequests::Kind::Connect) << static_cast<int>(key.kind);
}

TEST_F(RunningTest, AddressSweepResetsOnlyAgedAndExpiredEntries) {
    // The wall-clock time at which the sweep will run, after the advance below. Since the clock is
    // frozen, the limits can be tested to the second: a try 86,401 seconds old is reset, one of
    // exactly 86,400 is kept, and a ban that ended a second earlier is lifted.
    const std::uint64_t t = h.clock.unix_now() + 3601;
    struct Row {
        AddressState before;
        bool reset;
    };
    const Row rows[] = {
        {AddressState::tried(t - 86'401), true},    {AddressState::tried(t - 86'400), false},
        {AddressState::failed(t - 86'401), true},   {AddressState::banned(t - 1), true},
        {AddressState::banned(t + 100), false},     {AddressState::connected(), false},
    };
    std::vector<LocalAddress> entries;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        entries.push_back(routable(700 + static_cast<std::uint32_t>(i)));
        entries.back().state = rows[i].before;
    }
    node.address_man.push_addresses(entries);
    h.clock.advance(3601s);
    // No connection attempt may touch the entries.
    node.last_connection = node.last_feeler = h.clock.now();
    run_tick();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const AddressState now = node.address_man.find(entries[i].id)->state;
        EXPECT_EQ(now, rows[i].reset ? AddressState::never_tried() : rows[i].before) << i;
    }
}

TEST_F(RunningTest, AddressExchangeRunsHourlyAndAFailedStepStopsNothing) {
    // "peers.json" cannot be written: the save fails, the tick goes on.
    std::filesystem::create_directories(h.dir.path() / "peers.json" / "occupied");
    TestPeer peer = add_peer(node, regular());
    // Gives the exchange an address to pass on, as the test expects the list sent to be filled.
    LocalAddress good = routable(800);
    good.state = AddressState::connected();
    node.address_man.push_addresses(std::span(&good, 1));

    h.clock.advance(3601s);
    run_tick();
    // The failed save reaches the node's waiter, not the tick.
    EXPECT_FALSE(node.peer_file.wait());
    auto seen = peer.drain();
    EXPECT_EQ(of_kind<node_request::GetAddresses>(seen).size(), 1u);
    const auto sent = of_kind<node_request::SendAddresses>(seen);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].entries.empty());

    // The period counts from the last exchange: 3,599 seconds after it nothing is sent, and 2 more
    // make 3,601, which is past the hour.
    h.clock.advance(3599s);
    run_tick();
    seen = peer.drain();
    EXPECT_TRUE(of_kind<node_request::GetAddresses>(seen).empty());
    EXPECT_TRUE(of_kind<node_request::SendAddresses>(seen).empty());
    h.clock.advance(2s);
    run_tick();
    EXPECT_EQ(of_kind<node_request::GetAddresses>(peer.drain()).size(), 1u);
}

TEST_F(RunningTest, StaleTipOpensAnExtraConnectionAndAsksHeadersOfAPeer) {
    const auto chain = long_chain();
    accept_headers(h, *chain, 1, 20);
    TestPeer peer = add_peer(node, regular());
    std::vector<LocalAddress> spare;
    for (std::uint32_t i = 0; i < 20; ++i) spare.push_back(routable(600 + i));
    node.address_man.push_addresses(spare);
    // Any value but 0 would do; it lets the test see the rule set it back to the validation index,
    // which is 0 because only headers were accepted.
    node.last_block_request = 17;
    const rt::SteadyTime start = node.last_tip_update = h.clock.now();

    // Advances the clock, runs one tick and returns how many peer ids it handed out, which is the
    // number of connections it opened.
    auto stale_tick = [&](rt::Duration by) {
        h.clock.advance(by);
        // Only the stale-tip rule may open a connection here.
        node.last_connection = node.last_feeler = h.clock.now();
        // Frees the headers slot, so that an earlier request still outstanding cannot keep the
        // tick from asking.
        node.inflight.erase(InflightRequests::headers());
        const PeerId before = node.next_peer_id;
        run_tick();
        return node.next_peer_id - before;
    };
    EXPECT_EQ(stale_tick(900s), 0u) << "900 whole seconds are not stale yet";
    EXPECT_EQ(node.last_tip_update, start);
    peer.drain();
    EXPECT_EQ(stale_tick(1s), 1u);
    EXPECT_EQ(node.peers.at(node.next_peer_id - 1).kind.kind, Kind::Extra);
    // The time is renewed although no new tip came, so the rule waits out another full period
    // before it opens a further connection.
    EXPECT_EQ(node.last_tip_update, h.clock.now());
    EXPECT_EQ(node.last_block_request, 0u) << "back to the validation index";
    EXPECT_EQ(of_kind<node_request::GetHeaders>(peer.drain()).size(), 1u);
}

TEST_F(RunningTest, TickStopsOnceTheKillSignalIsSet) {
    // The same tick goes on before the signal and stops after it, so the signal alone makes the
    // difference.
    EXPECT_EQ(run_tick(), rt::LoopControl::Continue);
    h.kill->set();
    EXPECT_EQ(run_tick(), rt::LoopControl::Stop);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
