// The running phase of a caught-up node against bridge personas, with time moved only by the
// test: block announcements and the table that remembers them, the stale-tip rule with its
// extra peer, deep forks, blocks a user waits for, the missing-blocks limit, the filter
// download, the hourly upkeep and the order of a tick's steps as the personas see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "compact_filters/flat_filters_store.hpp"
#include "running_harness.hpp"
#include "test_chain.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;
using bridge::Direction;

std::size_t received(const bridge::Persona& p, const std::string& command) {
    return p.log().count(Direction::In, command);
}

// The "getcfilters" requests (basic filters) a persona received, in order.
std::vector<GetCFilters> filter_requests(const bridge::Persona& persona) {
    std::vector<GetCFilters> out;
    for (const bridge::LogEntry& e : persona.log().entries()) {
        if (e.direction != Direction::In || e.command != "getcfilters") continue;
        auto decoded = decode_payload(e.command, e.payload);
        if (decoded && std::get<GetCFiltersMsg>(*decoded).value.filter_type == 0)
            out.push_back(std::get<GetCFiltersMsg>(*decoded).value);
    }
    return out;
}

std::vector<LocalAddress> onion_book(const std::vector<const bridge::Persona*>& personas) {
    std::vector<LocalAddress> book;
    for (const bridge::Persona* p : personas) book.push_back(onion_address(*p, 100 + book.size()));
    return book;
}

std::optional<PeerInfo> info_of(RunningHarness& h, const bridge::Persona& persona) {
    const auto listed = h.spawn_call(h.handle().get_peer_info()).get();
    EXPECT_TRUE(listed);
    const BitcoinSocketAddr onion = onion_address(persona).address;
    for (const PeerInfo& p : *listed)
        if (p.address == onion) return p;
    return std::nullopt;
}

bool closed(const bridge::Persona& p) {
    return p.log().wait_for(Direction::In, "@close", 10s).has_value();
}

// The persona's connection closed and the node handled its departure, which is when a ban
// reaches the book.
bool left_the_node(RunningHarness& h, const bridge::Persona& p) {
    const auto address = onion_address(p).address;
    return closed(p) && h.wait_until([&](NodeCore& n, RunningNode&) {
        return std::none_of(n.peers.begin(), n.peers.end(),
                            [&](const auto& entry) { return entry.second.address.address == address; });
    });
}

// ---- announcements -------------------------------------------------------------------------

// The node handled `n` announcements of `hash` from `peer`, and every headers request it then
// made of the persona was answered and handled.
void settle_announcement(RunningHarness& h, const bridge::Persona& persona, PeerId peer, const bitcoin::uint256& hash,
                         std::size_t n) {
    ASSERT_TRUE(h.window->wait([&] {
        return h.window->count([&](const Noted& m) {
                   return m.peer == peer && m.kind == kind_of<peer_message::NewBlock>() && m.hash == hash;
               }) >= n;
    }));
    h.barrier(persona, peer);
    const std::size_t asked = received(persona, "getheaders");
    ASSERT_TRUE(h.window->wait([&] {
        return h.window->count([&](const Noted& m) {
                   return m.peer == peer && m.kind == kind_of<peer_message::Headers>();
               }) >= asked;
    }));
}

TEST(RunningAnnouncements, RepeatFromTheSamePeerAsksNoHeadersUntilTheTableIsReset) {
    const auto chain = spending_chain();
    const bitcoin::uint256 h0 = some_hash(1);
    struct Row {
        std::uint32_t others;  // hashes announced between the first announcement and its repeat
        std::size_t asked_again;
    };
    // 1 + 142 entries stay; 1 + 143 are more than 143, and the next announcement empties them.
    for (const Row row : {Row{0, 0}, Row{142, 0}, Row{143, 1}}) {
        bridge::Bridge bridge;
        bridge::Persona& a = bridge.add(chain, persona("a"));
        bridge::Persona& b = bridge.add(chain, persona("b"));
        RunningHarness h(*chain, chain->height(), connect_to({&a, &b}));
        h.start();
        ASSERT_TRUE(h.connect({&a, &b}));
        const PeerId pa = *h.peer_of(a), pb = *h.peer_of(b);

        a.push_block_inv(std::span(&h0, 1));
        settle_announcement(h, a, pa, h0, 1);
        EXPECT_EQ(received(a, "getheaders"), 1u) << row.others;

        // A peer task passes on one "inv" per 30 seconds.
        if (row.others > 0) {
            h.tick(31s);
            std::vector<bitcoin::uint256> others;
            for (std::uint32_t i = 0; i < row.others; ++i) others.push_back(some_hash(100 + i));
            a.push_block_inv(others);
            settle_announcement(h, a, pa, others.back(), 1);
        }
        const std::size_t before = received(a, "getheaders");
        h.tick(31s);
        a.push_block_inv(std::span(&h0, 1));
        settle_announcement(h, a, pa, h0, 2);
        EXPECT_EQ(received(a, "getheaders") - before, row.asked_again) << row.others;

        // Nothing else held the headers request back: another peer's announcement is followed.
        if (row.others == 0) {
            b.push_block_inv(std::span(&h0, 1));
            settle_announcement(h, b, pb, h0, 1);
            EXPECT_EQ(received(b, "getheaders"), 1u);
        }
    }
}

// Regular personas A, B and C, and an extra one that is reached once the tip is stale.
class StaleTip : public ::testing::Test {
protected:
    // Moves the clock so that the tip turns stale at the next tick; the extra persona's address
    // is learnt only after the last connection upkeep and feeler pass before it, so that only
    // the stale-tip rule can reach it.
    void turn_stale(RunningHarness& h, const bridge::Persona& extra) {
        const rt::Duration since_tip = h.since(&NodeCore::last_tip_update);
        h.tick(895s - since_tip);
        const LocalAddress address = onion_address(extra, 900);
        h.on_node([&](NodeCore& n, RunningNode&) { n.address_man.push_addresses(std::span(&address, 1)); });
        h.tick(6s);
    }

    bridge::Bridge bridge;
};

TEST_F(StaleTip, ExtraPeerWithTheNewBlockReplacesTheRegularPeerThatAnnouncedLeast) {
    const auto chain = spending_chain();
    auto longer = std::make_shared<bridge::Chain>(*chain);
    longer->extend(1);
    bridge::Persona& a = bridge.add(chain, persona("a"));
    bridge::Persona& b = bridge.add(chain, persona("b"));
    bridge::Persona& c = bridge.add(chain, persona("c"));
    bridge::Persona& extra = bridge.add(longer, persona("extra"));
    RunningHarness h(*chain, chain->height(), through_proxy(bridge), onion_book({&a, &b, &c}));
    h.start();
    ASSERT_TRUE(h.connect({&a, &b, &c}));
    const PeerId pa = *h.peer_of(a), pb = *h.peer_of(b), pc = *h.peer_of(c);

    // A announces two blocks, B one more; C announces A's two six seconds after A, too late to
    // count. C then took part in the fewest announcements; had it been counted, B would have.
    const std::vector<bitcoin::uint256> xy = {chain->at(149).hash, chain->at(148).hash};
    const bitcoin::uint256 z = chain->at(147).hash;
    a.push_block_inv(xy);
    b.push_block_inv(std::span(&z, 1));
    settle_announcement(h, a, pa, xy[1], 1);
    settle_announcement(h, b, pb, z, 1);
    h.tick(6s);
    c.push_block_inv(xy);
    settle_announcement(h, c, pc, xy[1], 1);
    EXPECT_EQ(h.on_node([&](NodeCore&, RunningNode& r) { return r.announced_blocks.at(xy[0]).peers; }),
              (std::vector<PeerId>{pa}));

    turn_stale(h, extra);
    ASSERT_TRUE(extra.log().wait_for(Direction::Out, "headers", 10s));
    ASSERT_TRUE(closed(c));
    ASSERT_TRUE(h.wait_until([&](NodeCore& n, RunningNode&) {
        for (const auto& [id, view] : n.peers)
            if (view.address.address == onion_address(extra).address) return view.kind.kind == Kind::BlockRelay;
        return false;
    }));
    const auto shown = info_of(h, extra);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind.kind, Kind::BlockRelay);
    EXPECT_EQ(shown->state, PeerStatus::Ready);
    EXPECT_EQ(a.connections(), 1u);
    EXPECT_EQ(b.connections(), 1u);
    // The new tip is asked of the peer that brought it.
    ASSERT_TRUE(extra.log().wait_for(Direction::In, "getdata", 10s));
    const auto asked = asked_items(extra);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].hash, longer->tip().hash);
}

TEST_F(StaleTip, ExtraPeerWithNothingNewIsBannedAtOnce) {
    const auto chain = spending_chain();
    bridge::Persona& a = bridge.add(chain, persona("a"));
    bridge::Persona& extra = bridge.add(chain, persona("extra"));
    RunningHarness h(*chain, chain->height(), through_proxy(bridge), onion_book({&a}));
    h.start();
    ASSERT_TRUE(h.connect({&a}));
    turn_stale(h, extra);
    ASSERT_TRUE(extra.log().wait_for(Direction::Out, "headers", 10s));
    ASSERT_TRUE(left_the_node(h, extra));
    EXPECT_EQ(a.connections(), 1u);
    h.stop();
    const auto saved = saved_state(h.dir.path(), extra);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->kind(), AddressState::Kind::Banned);
    EXPECT_NE(saved_state(h.dir.path(), a)->kind(), AddressState::Kind::Banned);
}

TEST(RunningForks, HeadersForkingMoreThan288BelowTheTipBanTheSender) {
    const auto chain = long_chain();
    // With the tip at 300, a parent at 12 is as deep as a fork may start.
    const auto shallow = std::make_shared<bridge::Chain>(chain->fork(12, 1, 7));
    const auto deep = std::make_shared<bridge::Chain>(chain->fork(11, 1, 8));
    bridge::Bridge bridge;
    bridge::Persona& kept = bridge.add(shallow, persona("shallow"));
    bridge::Persona& banned = bridge.add(deep, persona("deep"));
    RunningHarness h(*chain, 300, through_proxy(bridge), onion_book({&kept, &banned}));
    h.start();
    ASSERT_TRUE(h.connect({&kept, &banned}));
    kept.push_headers(12);
    banned.push_headers(11);
    ASSERT_TRUE(left_the_node(h, banned));
    ASSERT_TRUE(h.wait_until([&](NodeCore&, RunningNode&) {
        return h.chain_state->get_block_header(shallow->tip().hash).has_value();
    }));
    EXPECT_FALSE(h.chain_state->get_block_header(deep->tip().hash).has_value());
    EXPECT_EQ(kept.connections(), 1u);
    h.stop();
    EXPECT_EQ(saved_state(h.dir.path(), banned)->kind(), AddressState::Kind::Banned);
    EXPECT_NE(saved_state(h.dir.path(), kept)->kind(), AddressState::Kind::Banned);
}

// ---- blocks --------------------------------------------------------------------------------

bridge::PersonaOptions ignoring(std::string name, bool bridge::Profile::*request) {
    bridge::Profile p;
    p.*request = true;
    return persona(std::move(name), p);
}

// One persona that never answers "getdata", and a node that knows the headers above its tip.
class RunningBlocks : public ::testing::Test {
protected:
    void start(std::shared_ptr<const bridge::Chain> served, std::uint32_t synced) {
        chain = std::move(served);
        p = &bridge.add(chain, ignoring("p", &bridge::Profile::ignore_getdata));
        h.emplace(*chain, synced, connect_to({p}));
        for (std::uint32_t height = synced + 1; height <= chain->height(); ++height)
            ASSERT_TRUE(h->chain_state->accept_header(chain->at(height).block.header));
        h->start();
        ASSERT_TRUE(h->connect({p}));
    }

    std::shared_ptr<const bridge::Chain> chain;
    bridge::Bridge bridge;
    bridge::Persona* p = nullptr;
    std::optional<RunningHarness> h;
};

TEST_F(RunningBlocks, BlockAUserWaitsForGoesToTheUserAndIsFetchedAgain) {
    start(spending_chain(), spending_chain()->height() - 1);
    h->tick();  // the missing-blocks step asks for the tip
    ASSERT_TRUE(p->log().wait_for(Direction::In, "getdata", 10s, 1));
    auto user = h->spawn_call(h->handle().get_block(chain->tip().hash));
    ASSERT_TRUE(p->log().wait_for(Direction::In, "getdata", 10s, 2));
    p->push_block(chain->height());
    ASSERT_EQ(user.wait_for(10s), std::future_status::ready);
    const auto got = user.get();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->hash(), chain->tip().hash);
    EXPECT_FALSE(h->on_node([&](NodeCore& n, RunningNode&) { return n.blocks.contains(chain->tip().hash); }));
    EXPECT_EQ(h->chain_state->get_validation_index().value(), chain->height() - 1);

    const std::size_t mark = p->log().entries().size();
    h->tick();
    ASSERT_TRUE(p->log().wait_for(Direction::In, "getdata", 10s, 3));
    const auto again = asked_items(*p, mark);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].hash, chain->tip().hash);
}

TEST_F(RunningBlocks, MissingBlocksAreAskedAtMostAThousandPerTick) {
    start(long_chain(), 50);
    const PeerId peer = *h->peer_of(*p);

    std::set<bitcoin::uint256> seen;
    auto asked_after_tick = [&] {
        h->tick();
        h->barrier(*p, peer);
        std::size_t fresh = 0;
        for (const Inventory& item : asked_items(*p)) fresh += seen.insert(item.hash).second;
        return fresh;
    };
    EXPECT_EQ(asked_after_tick(), 1000u);
    EXPECT_EQ(asked_after_tick(), 50u);
    EXPECT_EQ(asked_after_tick(), 0u);
    EXPECT_EQ(asked_items(*p).size(), 1050u) << "none asked twice";
    for (std::uint32_t height = 51; height <= chain->height(); ++height) EXPECT_TRUE(seen.contains(chain->at(height).hash));
}

// ---- filters -------------------------------------------------------------------------------

// Personas serving the long chain, and a filter store in a folder of its own.
class RunningFilters : public ::testing::Test {
protected:
    std::filesystem::path cfilters() const { return files.path() / "cfilters"; }

    const std::shared_ptr<const bridge::Chain> chain = long_chain();
    bridge::Bridge bridge;
    tarvenix::testing::TempDir files;
};

bridge::PersonaOptions silent_filters(std::string name) {
    return ignoring(std::move(name), &bridge::Profile::ignore_getcfilters);
}

TEST_F(RunningFilters, FirstBatchCountsBackFromTheTip) {
    bridge::Persona& p = bridge.add(chain, silent_filters("p"));
    auto config = connect_to({&p});
    config.filter_start_height = -100;
    RunningHarness h(*chain, 1000, config, {}, filter_store(cfilters()));
    h.start();
    ASSERT_TRUE(h.connect({&p}));
    h.tick();
    ASSERT_TRUE(p.log().wait_for(Direction::In, "getcfilters", 10s));
    const auto asked = filter_requests(p);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].start_height, 900u);
    EXPECT_EQ(asked[0].stop_hash, chain->at(1000).hash);
}

TEST_F(RunningFilters, OnlyTheAskedPeerFillsItsBatchAndInHeightOrder) {
    bridge::Persona& p = bridge.add(chain, silent_filters("p"));
    bridge::Persona& q = bridge.add(chain, silent_filters("q"));
    auto filters = filter_store(cfilters(), 1);
    RunningHarness h(*chain, 600, connect_to({&p, &q}), {}, filters);
    h.start();
    ASSERT_TRUE(h.connect({&p, &q}));
    h.tick();
    ASSERT_TRUE(h.window->wait([&] { return received(p, "getcfilters") + received(q, "getcfilters") == 1; }));
    bridge::Persona& asked = received(p, "getcfilters") == 1 ? p : q;
    bridge::Persona& other = &asked == &p ? q : p;
    const auto request = filter_requests(asked);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].start_height, 2u);
    EXPECT_EQ(request[0].stop_hash, chain->at(501).hash);
    const PeerId asked_id = *h.peer_of(asked), other_id = *h.peer_of(other);

    // A flood of every height from the peer not asked, and heights outside the batch from the
    // one asked: none of it is kept.
    std::vector<std::uint32_t> every, outside = {1};
    for (std::uint32_t height = 1; height <= 600; ++height) every.push_back(height);
    for (std::uint32_t height = 502; height <= 600; ++height) outside.push_back(height);
    other.push_filters(every);
    asked.push_filters(outside);
    auto filters_from = [&](PeerId peer) {
        return h.window->count([&](const Noted& m) { return m.peer == peer && m.kind == kind_of<peer_message::BlockFilter>(); });
    };
    ASSERT_TRUE(h.window->wait([&] { return filters_from(other_id) == every.size() && filters_from(asked_id) == outside.size(); }));
    EXPECT_EQ(h.on_node([](NodeCore&, RunningNode& r) { return r.pending_filters.size(); }), 0u);
    EXPECT_EQ(filters->get_height().value(), 1u);

    // 3 waits for 2; then both are stored in order.
    const std::uint32_t three = 3, two = 2;
    asked.push_filters(std::span(&three, 1));
    ASSERT_TRUE(h.window->wait([&] { return filters_from(asked_id) == outside.size() + 1; }));
    EXPECT_EQ(h.on_node([](NodeCore&, RunningNode& r) { return r.pending_filters.size(); }), 1u);
    EXPECT_EQ(filters->get_height().value(), 1u);
    asked.push_filters(std::span(&two, 1));
    ASSERT_TRUE(h.wait_until([&](NodeCore&, RunningNode&) { return filters->get_height().value() == 3; }));
    EXPECT_EQ(h.on_node([](NodeCore&, RunningNode& r) { return r.pending_filters.size(); }), 0u);
    h.stop();
    expect_bridge_filters(stored_filters(cfilters()), *chain, 2, 3);
}

TEST_F(RunningFilters, BatchWhosePeerLeavesOrTimesOutIsAskedAgainWithoutSkippingAHeight) {
    for (const bool leaves : {true, false}) {
        bridge::Bridge personas;
        bridge::Persona& first = personas.add(chain, silent_filters("first"));
        bridge::Persona& second = personas.add(chain, persona("second"));
        tarvenix::testing::TempDir folder;
        auto filters = filter_store(folder.path() / "cfilters");
        RunningHarness h(*chain, 600, through_proxy(personas), onion_book({&first}), filters);
        h.start();
        ASSERT_TRUE(h.connect({&first}));
        h.tick();
        ASSERT_TRUE(first.log().wait_for(Direction::In, "getcfilters", 10s));
        const std::vector<std::uint32_t> some = {1, 2, 4};
        first.push_filters(some);
        ASSERT_TRUE(h.wait_until([&](NodeCore&, RunningNode& r) {
            return filters->get_height().value() == 2 && r.pending_filters.size() == 1;
        }));

        // A second filter peer, then the first one goes away or lets the batch time out.
        const BitcoinSocketAddr direct{AddrV2::ipv4({127, 0, 0, 1}), second.port()};
        const auto added = h.spawn_call(h.handle().add_peer(direct, false)).get();
        ASSERT_TRUE(added && *added);
        ASSERT_TRUE(h.connect({&first, &second}));
        if (leaves) {
            first.stop();
        } else {
            h.tick(121s);
        }
        ASSERT_TRUE(second.log().wait_for(Direction::In, "getcfilters", 10s)) << leaves;
        const auto again = filter_requests(second);
        EXPECT_EQ(again[0].start_height, 3u) << leaves;
        EXPECT_EQ(again[0].stop_hash, chain->at(500).hash) << leaves;
        ASSERT_TRUE(h.wait_until([&](NodeCore&, RunningNode&) { return filters->get_height().value() == 600; }))
            << leaves;
        h.stop();
        expect_bridge_filters(stored_filters(folder.path() / "cfilters"), *chain, 1, 600);
    }
}

// ---- upkeep --------------------------------------------------------------------------------

class RunningUpkeep : public ::testing::Test {
protected:
    const std::shared_ptr<const bridge::Chain> chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& p = bridge.add(chain, persona("p"));
};

TEST_F(RunningUpkeep, AddressesAreExchangedHourlyAndAFailingStepStopsNothing) {
    RunningHarness h(*chain, chain->height(), connect_to({&p}));
    // "peers.json" cannot be written: every save fails.
    std::filesystem::create_directories(h.dir.path() / "peers.json" / "occupied");
    h.start();
    ASSERT_TRUE(h.connect({&p}));
    const PeerId peer = *h.peer_of(p);
    h.barrier(p, peer);
    const std::size_t asked = received(p, "getaddr"), sent = received(p, "addrv2");

    const rt::Duration since = h.since(&NodeCore::last_get_address_request);
    h.tick(3601s - since);
    h.barrier(p, peer);
    EXPECT_EQ(received(p, "getaddr"), asked + 1);
    EXPECT_EQ(received(p, "addrv2"), sent + 1);
    h.tick(3599s);
    h.barrier(p, peer);
    EXPECT_EQ(received(p, "getaddr"), asked + 1);
    EXPECT_EQ(received(p, "addrv2"), sent + 1);
    h.tick(2s);
    h.barrier(p, peer);
    EXPECT_EQ(received(p, "getaddr"), asked + 2);
    EXPECT_EQ(received(p, "addrv2"), sent + 2);
}

TEST_F(RunningUpkeep, HourlySweepResetsAgedAndExpiredAddressStates) {
    // The node dials only its `connect` list and opens no feelers: the entries stay as they are
    // until the sweep.
    RunningHarness h(*chain, chain->height(), connect_to({&p}));
    const std::uint64_t t = h.clock.unix_now() + 3601;
    struct Row {
        AddressState before;
        bool reset;
    };
    const Row rows[] = {
        {AddressState::tried(t - 86'400 - 60), true},  {AddressState::tried(t - 86'400 + 60), false},
        {AddressState::failed(t - 86'400 - 60), true}, {AddressState::failed(t - 86'400 + 60), false},
        {AddressState::banned(t - 60), true},          {AddressState::banned(t + 600), false},
    };
    std::vector<LocalAddress> book;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        LocalAddress a = onion_address(p, 300 + i);
        a.address.address = AddrV2::tor_v3(std::array<std::uint8_t, 32>{static_cast<std::uint8_t>(i + 1)});
        a.state = rows[i].before;
        book.push_back(a);
    }
    h.node->common.address_man.push_addresses(book);
    h.start();
    ASSERT_TRUE(h.connect({&p}));
    auto saved = [&](std::size_t row) -> std::optional<AddressState> {
        Rng rng(1);
        auto entries = read_addresses_file(h.dir.path() / "peers.json", rng);
        if (!entries) return std::nullopt;
        for (const LocalAddress& a : *entries)
            if (a.address == book[row].address) return a.state;
        return std::nullopt;
    };
    h.tick(3601s - h.since(&NodeCore::startup_time));
    // That tick saved the book before it swept it; the next save shows the sweep.
    EXPECT_EQ(saved(0), rows[0].before);
    h.tick(31s);
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(saved(i), rows[i].reset ? AddressState::never_tried() : rows[i].before) << i;
}

TEST_F(RunningUpkeep, WithoutAReadyPeerTheBookIsStillSavedAndNothingIsAsked) {
    bridge::Profile silent;
    silent.no_verack = true;
    bridge::Persona& mute = bridge.add(chain, persona("mute", silent));
    tarvenix::testing::TempDir files;
    // Filters behind and blocks missing: a tick with a ready peer would ask for both.
    RunningHarness h(*chain, 100, connect_to({&mute}), {}, filter_store(files.path() / "cfilters"));
    for (std::uint32_t height = 101; height <= 120; ++height)
        ASSERT_TRUE(h.chain_state->accept_header(chain->at(height).block.header));
    h.start();
    ASSERT_TRUE(mute.log().wait_for(Direction::In, "version", 10s));
    const auto peers_file = h.dir.path() / "peers.json";
    for (const rt::Duration step : {31s, 901s, 3601s}) {
        std::filesystem::remove(peers_file);
        h.tick(step);
        EXPECT_TRUE(std::filesystem::exists(peers_file)) << step.count();
    }
    EXPECT_EQ(h.ready_peers(), 0u);
    for (const char* command : {"getaddr", "addrv2", "getheaders", "getcfilters", "getdata", "getuproof"})
        EXPECT_EQ(received(mute, command), 0u) << command;
}

// ---- one tick ------------------------------------------------------------------------------

// Every step of a tick that asks a peer for something falls due in the same tick; the one
// persona sees the requests in the order of the steps.
TEST(RunningTick, StepsRunInTheirOrderWhenTheirPeriodsPass) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& p = bridge.add(chain, persona("p"));
    bridge::Persona& extra = bridge.add(chain, persona("extra"));
    tarvenix::testing::TempDir files;
    const std::uint32_t synced = chain->height() - 3;
    RunningHarness h(*chain, synced, through_proxy(bridge), onion_book({&p}),
                     filter_store(files.path() / "cfilters", synced));
    h.start();
    ASSERT_TRUE(h.connect({&p}));
    // The hourly address steps count from the node's start; the stale-tip rule first turns
    // due 2,700 seconds in (with nothing to connect to), so that it turns due again together
    // with them.
    h.tick(2700s - h.since(&NodeCore::last_get_address_request));
    EXPECT_LT(h.since(&NodeCore::last_tip_update), 1s);
    h.tick(3596s - h.since(&NodeCore::last_get_address_request));
    EXPECT_LT(h.since(&NodeCore::last_connection), 1s);
    EXPECT_LT(h.since(&NodeCore::last_feeler), 1s);
    const std::size_t mark = p.log().entries().size();

    // Then blocks to fetch, filters to download and an address for the extra connection.
    for (std::uint32_t height = synced + 1; height <= chain->height(); ++height)
        ASSERT_TRUE(h.chain_state->accept_header(chain->at(height).block.header));
    const LocalAddress spare = onion_address(extra, 900);
    h.on_node([&](NodeCore& n, RunningNode&) { n.address_man.push_addresses(std::span(&spare, 1)); });
    h.tick(3601s - h.since(&NodeCore::last_get_address_request));

    ASSERT_TRUE(p.log().wait_for(Direction::In, "getdata", 10s));
    ASSERT_TRUE(extra.log().wait_for(Direction::In, "getheaders", 10s)) << "the extra connection";
    std::vector<std::string> seen;
    const std::set<std::string> requests = {"getaddr", "addrv2", "getheaders", "getcfilters", "getdata"};
    const auto entries = p.log().entries();
    for (std::size_t i = mark; i < entries.size(); ++i)
        if (entries[i].direction == Direction::In && requests.contains(entries[i].command) &&
            std::find(seen.begin(), seen.end(), entries[i].command) == seen.end())
            seen.push_back(entries[i].command);
    EXPECT_EQ(seen, (std::vector<std::string>{"getaddr", "addrv2", "getheaders", "getcfilters", "getdata"}));
    const auto filters = filter_requests(p);
    ASSERT_FALSE(filters.empty());
    EXPECT_EQ(filters.back().start_height, synced + 1);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
