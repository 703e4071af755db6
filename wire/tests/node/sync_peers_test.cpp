// Block sync's peer upkeep against bridge personas reached through the onion-mapping proxy,
// so that they are Regular peers the upkeep may replace: the slow peer without the Utreexo
// service that makes room for another, by the median rule, by the 5 % draw or because Utreexo
// peers are few, and the stalled download that opens one Extra connection. The clock is
// frozen; each persona holds its answers until the clock has moved by its latency, so the
// node measures exactly that latency at the handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "phase_harness.hpp"
#include "test_chain.hpp"
#include "wire/p2p_wire/node/sync_ctx.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;
using bridge::Direction;

constexpr std::uint64_t kWithoutUtreexo = bridge::kBridgeServices & ~std::uint64_t{0x1000 | 0x2000};

// Block sync over the headers of `chain`, nothing validated yet.
class SyncPhaseHarness : public PhaseHarness<SyncNode> {
public:
    SyncPhaseHarness(const bridge::Chain& chain, UtreexoNodeConfig config, std::uint64_t seed) {
        for (std::uint32_t h = 1; h <= chain.height(); ++h)
            EXPECT_TRUE(chain_state->accept_header(chain.at(h).block.header));
        emplace(std::move(config), AddressMan(Rng(9), [this] { return clock.unix_now(); }), nullptr, seed, [this](NodeCommon<chain::ChainState>& common) {
            SyncNode sync(std::make_shared<ChainAccessOf<chain::ChainState>>(chain_state), kPeriod);
            sync.start(common);
            return sync;
        });
    }

    // No connection upkeep yet: it comes only once the test has moved the clock by ten seconds.
    void start() { PhaseHarness::start(kPeriod); }

    std::size_t blocks_asked() {
        return on_node([](NodeCore& n, SyncNode&) {
            return static_cast<std::size_t>(std::count_if(n.inflight.begin(), n.inflight.end(), [](const auto& e) {
                return e.first.kind == InflightRequests::Kind::Blocks;
            }));
        });
    }
};

// One persona of the ten: it offers the Utreexo service or not and answers after `latency`.
// None serves blocks, so that the download stands still and no block brings another sample.
struct Member {
    std::string name;
    bool utreexo = false;
    std::chrono::milliseconds latency{0};
};

// Five Utreexo personas that answer at once and five slow ones without the service.
std::vector<Member> with_slow(const std::vector<int>& slow_ms, int utreexo = 5) {
    std::vector<Member> members;
    for (int i = 0; i < 5; ++i)
        members.push_back({"fill" + std::to_string(i), i < utreexo, i < utreexo ? 0ms : 40ms});
    for (const int ms : slow_ms) members.push_back({"slow" + std::to_string(ms), false, std::chrono::milliseconds(ms)});
    return members;
}

class SyncPeers : public ::testing::Test {
protected:
    // The node with the personas of `members` connected as Regular peers through the proxy:
    // first those that answer at once (the block requests fill the window of 50 on them, so
    // that no request goes to a slow one later), then the slow ones together, the clock moved
    // from one latency to the next only once the node has handled the handshakes due.
    void connect(const std::vector<Member>& members, std::uint64_t seed) {
        chain = bridge::testing::test_chain(9, 0, 60);
        h.emplace(*chain, through_proxy(bridge), seed);
        for (const Member& m : members) {
            bridge::Profile profile;
            profile.ignore_getdata = true;
            if (m.latency > 0ms) {
                profile.latency = m.latency;
                profile.latency_clock = &h->clock;
            }
            personas[m.name] = &bridge.add(chain, persona(m.name, profile, m.utreexo ? bridge::kBridgeServices : kWithoutUtreexo));
        }
        h->start();

        std::vector<const Member*> at_once, slow;
        for (const Member& m : members) (m.latency == 0ms ? at_once : slow).push_back(&m);
        dial(at_once);
        ASSERT_TRUE(ready(at_once));
        if (std::any_of(at_once.begin(), at_once.end(), [](const Member* m) { return m->utreexo; })) {
            for (int i = 0; i < 20 && h->blocks_asked() < kBlockWindow; ++i) h->tick();
            ASSERT_EQ(h->blocks_asked(), kBlockWindow);
        }

        dial(slow);
        for (const Member* m : slow) ASSERT_TRUE(at(m->name).log().wait_for(Direction::In, "version"));
        std::sort(slow.begin(), slow.end(), [](const Member* a, const Member* b) { return a->latency < b->latency; });
        rt::Duration moved{0};
        for (const Member* m : slow) {
            h->clock.advance(m->latency - moved);
            moved = m->latency;
            ASSERT_TRUE(ready({m})) << m->name;
        }

        // The node's latencies are the personas', to the nanosecond of the clock.
        const auto measured = h->on_node([&](NodeCore& n, SyncNode&) {
            std::map<std::string, double> out;
            for (const Member& m : members) out[m.name] = n.peers.at(peer_ids.at(m.name)).latency.value().value_or(-1);
            return out;
        });
        for (const Member& m : members)
            EXPECT_DOUBLE_EQ(measured.at(m.name), static_cast<double>(m.latency.count())) << m.name;
        EXPECT_EQ(h->on_node([](NodeCore& n, SyncNode&) { return n.connected_peers(); }), members.size());
    }

    // Opens a Regular connection to each through the proxy, all at one moment of the clock.
    void dial(const std::vector<const Member*>& members) {
        h->on_node([&](NodeCore& n, SyncNode&) {
            for (const Member* m : members) {
                peer_ids[m->name] = n.next_peer_id;
                const std::uint64_t required = m->utreexo ? service_flags::UTREEXO : service_flags::NETWORK;
                ASSERT_TRUE(n.open_connection(PeerConnectionKind::regular(required),
                                              onion_address(at(m->name), 100 + n.next_peer_id), n.config.allow_v1_fallback));
            }
        });
    }

    // Whether the node lists each as ready; asked through the handle, which needs no tick, so
    // the clock stands still meanwhile.
    bool ready(const std::vector<const Member*>& members) {
        return eventually([&] {
            const auto listed = h->spawn_call(h->handle().get_peer_info()).get();
            if (!listed) return false;
            return std::all_of(members.begin(), members.end(), [&](const Member* m) {
                return std::any_of(listed->begin(), listed->end(),
                                   [&](const PeerInfo& p) { return p.id == peer_ids.at(m->name); });
            });
        });
    }

    // The connection upkeep: more than ten seconds after the last Regular connection.
    void upkeep() { h->tick(10s); }

    // The personas whose peers the node asked to shut down; every other one is still served,
    // which a ping put behind the upkeep's requests proves.
    std::set<std::string> shut_down() {
        std::map<std::string, std::size_t> pings;
        for (const auto& [name, persona] : personas) pings[name] = persona->log().count(Direction::In, "ping");
        h->on_node([&](NodeCore& n, SyncNode&) {
            for (const auto& [name, id] : peer_ids) (void)n.send_to_peer(id, node_request::Ping{});
        });
        std::set<std::string> closed;
        for (const auto& [name, persona] : personas) {
            const bridge::MessageLog& log = persona->log();
            const auto shut = [&] { return log.count(Direction::In, "@close") > 0; };
            EXPECT_TRUE(eventually([&] { return log.count(Direction::In, "ping") > pings[name] || shut(); })) << name;
            if (shut()) closed.insert(name);
        }
        return closed;
    }

    // How often the proxy was asked for the persona's onion name.
    std::size_t dialled(const bridge::Persona& persona) {
        const auto asked = bridge.proxy().requests();
        return static_cast<std::size_t>(
            std::count(asked.begin(), asked.end(), persona.onion_name() + ":" + std::to_string(persona.port())));
    }

    bridge::Persona& at(const std::string& name) { return *personas.at(name); }

    std::shared_ptr<const bridge::Chain> chain;
    // The personas read the harness's clock: the bridge goes first.
    std::optional<SyncPhaseHarness> h;
    bridge::Bridge bridge;
    std::map<std::string, bridge::Persona*> personas;
    std::map<std::string, PeerId> peer_ids;
};

// Seeds of the node's random source with which the upkeep's 5 % draw replaces the slowest
// peer, and with which it does not. The draw is the node's 21st: one per connection opened and
// one per fast-peer choice of the ten block requests that fill the window come before it.
constexpr std::uint64_t kSeedThatDraws = 6;
constexpr std::uint64_t kSeedThatKeeps = 7;

struct SlowRow {
    const char* name;
    std::vector<int> slow_ms;
    int utreexo;
    std::uint64_t seed;
    bool replaced;
};

void PrintTo(const SlowRow& row, std::ostream* os) { *os << row.name; }

class SlowPeer : public SyncPeers, public ::testing::WithParamInterface<SlowRow> {};

TEST_P(SlowPeer, IsShutDownByTheUpkeepAsTheRulesSay) {
    const SlowRow& row = GetParam();
    connect(with_slow(row.slow_ms, row.utreexo), row.seed);
    for (const auto& [name, persona] : personas) EXPECT_EQ(dialled(*persona), 1u) << name;
    upkeep();
    const std::string slowest = "slow" + std::to_string(row.slow_ms.back());
    EXPECT_EQ(shut_down(), row.replaced ? std::set<std::string>{slowest} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Onion, SlowPeer,
    ::testing::Values(
        // 61 > 1.5 x 30, the median of five: whatever the draw.
        SlowRow{"SlowerThanTheMedianRule", {10, 20, 30, 40, 61}, 5, kSeedThatKeeps, true},
        // 44 < 45: only the draw can replace it.
        SlowRow{"WithinTheRuleAndTheDrawHits", {10, 20, 30, 40, 44}, 5, kSeedThatDraws, true},
        SlowRow{"WithinTheRuleAndTheDrawMisses", {10, 20, 30, 40, 44}, 5, kSeedThatKeeps, false},
        // With fewer than two Utreexo peers the slowest goes whatever the rule and the draw say
        // (the four other peers without the service, at 40 ms, keep the median at 40).
        SlowRow{"FewUtreexoPeers", {10, 20, 30, 40, 44}, 1, kSeedThatKeeps, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncPeers, StallOf901SecondsOpensOneExtraConnection) {
    std::vector<Member> members;
    for (int i = 0; i < 10; ++i) members.push_back({"fill" + std::to_string(i), true, 0ms});
    connect(members, 1);
    // The only address the book has. The feeler pass before the stall reaches it too and
    // leaves it again: a pass that found no address would add the network's built-in peers,
    // and the stall's connection could go there instead.
    bridge::Persona& extra = bridge.add(chain, persona("extra"));
    const LocalAddress address = onion_address(extra, 900);
    h->on_node([&](NodeCore& n, SyncNode&) { n.address_man.push_addresses(std::span(&address, 1)); });
    const auto extra_peers = [&] {
        return h->on_node([&](NodeCore& n, SyncNode&) {
            std::vector<PeerId> out;
            for (const auto& [id, view] : n.peers)
                if (view.kind.kind == Kind::Extra) out.push_back(id);
            return out;
        });
    };

    // 900 whole seconds are no stall yet.
    h->tick(895s - h->since(&NodeCore::last_tip_update));
    ASSERT_TRUE(h->wait_until([](NodeCore& n, SyncNode&) {
        return std::none_of(n.peers.begin(), n.peers.end(), [](const auto& p) { return p.second.kind.kind == Kind::Feeler; });
    }));
    h->tick(900s - h->since(&NodeCore::last_tip_update));
    EXPECT_TRUE(extra_peers().empty());
    const std::size_t dialled_before = dialled(extra);

    h->tick(901s - h->since(&NodeCore::last_tip_update));
    const auto opened = extra_peers();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(h->on_node([&](NodeCore& n, SyncNode&) { return n.peers.at(opened[0]).address.address; }), address.address);
    // It is reached through the proxy and asked for headers at its handshake.
    ASSERT_TRUE(extra.log().wait_for(Direction::In, "getheaders", 10s));
    EXPECT_EQ(dialled(extra), dialled_before + 1);
    EXPECT_LT(h->since(&NodeCore::last_tip_update), 1s) << "the stall count starts again";

    // No second connection on the next ticks (before the next upkeep, which would dial more).
    h->tick(2s);
    EXPECT_EQ(extra_peers(), opened);
    EXPECT_EQ(dialled(extra), dialled_before + 1);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
