// The node engine's per-request work against bare baselines over the same data:
// - the fast-peer choice among 100 ready peers (candidates, weights, one draw, one send)
//   against building a std::discrete_distribution over the same weights and drawing once;
// - the time-out sweep over 1,000 outstanding requests, none due, against a bare scan of
//   the same map comparing each entry's age.
// Targets: choice at most 2x, sweep at most 1.5x.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/paired_ratio.hpp"

#include "peer_support/map_mempool.hpp"
#include "peer_support/regtest_chain.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace {

using namespace tarvenix;
using namespace tarvenix::wire;
using namespace tarvenix::wire::node;

// Peer ids 0 to 99 also serve as the last octet of each peer's address, so the count must stay
// within 256.
constexpr std::size_t kPeers = 100;
constexpr std::size_t kInflight = 1000;

// The clock and runtime are declared before the node because the node's environment keeps pointers
// to both. The receivers are kept so that each peer's queue has a living far end.
struct Fixture {
    // The process id keeps concurrent runs out of each other's directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("tvx-node-bench-" + std::to_string(::getpid()));
    rt::Clock clock;
    rt::Runtime runtime{rt::RuntimeOptions{1, 1, "tvx-bench"}};
    // Optional because the node is only built in the constructor's body, and so that the
    // destructor can end it ahead of the runtime.
    std::optional<NodeCommon<chain::ChainState>> node;
    std::vector<rt::Receiver<NodeRequest>> queues;
    std::vector<double> weights;  // what the choice weighs the peers by

    Fixture() {
        std::filesystem::create_directories(dir);
        auto chain = tarvenix::testing::regtest_chain(dir, clock);
        if (!chain) std::abort();
        UtreexoNodeConfig c;
        c.network = bitcoin::Network::Regtest;
        c.datadir = dir.string();
        NodeEnv env;
        env.runtime = &runtime;
        env.clock = &clock;
        auto built = NodeCommon<chain::ChainState>::create(c, chain, domain::SharedMempool(std::make_unique<tarvenix::testing::MapMempool>()),
                                                           nullptr, std::make_shared<KillSignal>(),
                                                           AddressMan(Rng(1)), std::move(env));
        if (!built) std::abort();
        node.emplace(std::move(*built));

        // The fixed seed gives the same latencies in every run: 20 plus a remainder of 0 to 499,
        // so 20 to 519.
        std::mt19937_64 rng(5);
        std::vector<double> latencies;
        for (PeerId id = 0; id < kPeers; ++id) {
            auto [tx, rx] = rt::unbounded_queue<NodeRequest>();
            queues.push_back(std::move(rx));
            LocalAddress address{.address = BitcoinSocketAddr{AddrV2::ipv4({10, 0, 0, static_cast<std::uint8_t>(id)}), 8333},
                                 .last_connected = 0,
                                 .state = AddressState::connected(),
                                 .services = 0x1409,
                                 .id = id};
            LocalPeerView view(std::move(tx), address, PeerConnectionKind::regular(0), clock.now());
            view.state = PeerStatus::Ready;
            view.services = 0x1409;
            const double latency = 20.0 + static_cast<double>(rng() % 500);
            view.latency.add(latency);
            latencies.push_back(latency);
            node->peers.insert_or_assign(id, std::move(view));
            node->peer_ids.push_back(id);
        }
        const double fastest = *std::min_element(latencies.begin(), latencies.end());
        // The fastest peer weighs 1 and the others proportionally less: with a fastest latency of
        // 20, a peer at 40 weighs 0.5. The minimum must be known first, hence the second loop.
        for (double l : latencies) weights.push_back(fastest / l);
        for (std::size_t i = 0; i < kInflight; ++i) {
            bitcoin::uint256 hash;
            hash.bytes[0] = static_cast<std::uint8_t>(i);
            hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
            // The remainder spreads the 1,000 requests evenly, ten to a peer. The two hash bytes
            // keep the keys distinct, so no entry replaces another.
            node->inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{static_cast<PeerId>(i % kPeers), clock.now()});
        }
    }
    // The node goes first, while the runtime it points to still works; the directory goes last.
    // The error code keeps a failed removal from throwing out of the destructor.
    ~Fixture() {
        node.reset();
        runtime.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Nothing else reads these unbounded queues, so without this the messages sent by
    // choose_once() would pile up in memory.
    void drain() {
        for (auto& q : queues)
            while (q.try_receive()) {
            }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One call of each side; the batches below repeat them.
void choose_once() {
    auto chosen = fixture().node->send_to_fast_peer(node_request::Ping{}, 0);
    benchmark::DoNotOptimize(chosen);
}
// Lives outside the function so that successive calls continue one sequence instead of repeating
// the same draw.
std::mt19937_64 baseline_rng(9);
void distribution_once() {
    const auto& w = fixture().weights;
    // Built anew on each call, so the baseline also pays for a pass over all 100 weights, not just
    // for the draw.
    std::discrete_distribution<std::size_t> d(w.begin(), w.end());
    benchmark::DoNotOptimize(d(baseline_rng));
}
void sweep_once() { fixture().node->check_for_timeout(); }
void scan_once() {
    Fixture& f = fixture();
    const auto now = f.clock.now();
    std::size_t due = 0;
    // Each comparison adds 0 or 1. Ages are cut to whole seconds first, so 120.9 s counts as 120
    // and is not due; 121 s is.
    for (const auto& [key, entry] : f.node->inflight)
        due += std::chrono::duration_cast<std::chrono::seconds>(now - entry.sent).count() > 120;
    benchmark::DoNotOptimize(due);
}

template <void (*F)()>
void BM(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        F();
        // Emptying the queues is kept off the clock. All four benchmarks pause at the same
        // interval, so the cost of pausing falls on both sides of a pair. The count starts afresh
        // in each run, so a run under 4,096 iterations leaves its messages for a later drain.
        if (++n % 4096 == 0) {
            state.PauseTiming();
            fixture().drain();
            state.ResumeTiming();
        }
    }
}
// These names are what the ratios in main refer to; renaming one means changing it there as well.
BENCHMARK_TEMPLATE(BM, choose_once)->Name("BM_SendToFastPeer");
BENCHMARK_TEMPLATE(BM, distribution_once)->Name("BM_DiscreteDistribution");
BENCHMARK_TEMPLATE(BM, sweep_once)->Name("BM_TimeoutSweep");
BENCHMARK_TEMPLATE(BM, scan_once)->Name("BM_BareScan");

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();  // built once, outside the timed runs
    tarvenix::bench::PairedRatios ratios;
    ratios.ratio("send_to_fast_peer / discrete_distribution", "BM_SendToFastPeer", "BM_DiscreteDistribution",
                 "target at most 2");
    ratios.ratio("time-out sweep / bare scan", "BM_TimeoutSweep", "BM_BareScan", "target at most 1.5");
    ratios.run();
    ratios.print();
    benchmark::Shutdown();
    return 0;
}
