// The node's memory while idle: 100 added (Manual) peers served by a bridge in another
// process, then a warped hour of ticks, pings and sweeps. Reports the growth of the
// resident set over that hour against the node's RSS with the peers just ready; the target
// is a growth under 8 MiB.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/bridge_process.hpp"
#include "support/resident_set.hpp"
#include "peer_support/map_mempool.hpp"
#include "peer_support/regtest_chain.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvenix;
using namespace tarvenix::wire;
using namespace tarvenix::wire::node;
using tarvenix::bench::rss_mib;

constexpr std::size_t kPeers = 100;

struct Figures {
    double ready_mib = 0;
    double after_mib = 0;
    std::size_t ready_peers = 0;
};

// A phase that adds the bridge's peers, waits until all are ready, then warps an hour by
// two seconds a tick (ten milliseconds of real time each) while the sweep and upkeep run.
struct IdleHour {
    static constexpr ContextKind kKind = ContextKind::Running;
    std::vector<std::uint16_t> ports;
    rt::Clock* clock = nullptr;
    std::promise<Figures>* done = nullptr;
    Figures figures;
    bool added = false;
    rt::Duration warped{};

    rt::Duration tick_period() const { return 10ms; }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
        if (!added) {
            added = true;
            for (std::uint16_t port : ports)
                node.added_peers.push_back(AddedPeerInfo{BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), port}, true});
        }
        (void)node.maybe_open_connection_with_added_peers();
        node.check_for_timeout();
        if (figures.ready_mib == 0) {
            if (node.peer_ids.size() == ports.size()) figures.ready_mib = rss_mib();
            co_return rt::LoopControl::Continue;
        }
        clock->advance(2s);
        warped += 2s;
        // The loop's tick is on the warped clock: let real time pass too, so that the peer
        // tasks tick, ping and read their pongs as they would over the hour.
        co_await rt::sleep_until(std::chrono::steady_clock::now() + 10ms);
        if (warped < 1h) co_return rt::LoopControl::Continue;
        figures.after_mib = rss_mib();
        figures.ready_peers = node.peer_ids.size();
        done->set_value(figures);
        co_return rt::LoopControl::Stop;
    }
    rt::Task<void> handle_message(NodeCore&, node_notification::FromPeer) { co_return; }
};

rt::Task<void> run_hour(UtreexoNode<chain::ChainState, IdleHour>& node) { co_await run_phase(node); }

void BM_IdleHourWith100ManualPeers(benchmark::State& state) {
    for (auto _ : state) {
        tarvenix::bench::BridgeProcess bridge(TVX_BRIDGE_BINARY, 10, 1, kPeers, "p");
        std::vector<std::uint16_t> ports;
        for (const auto& p : bridge.personas()) ports.push_back(p.port);
        if (ports.size() != kPeers) {
            state.SkipWithError("the bridge did not start its personas");
            return;
        }
        const auto dir = std::filesystem::temp_directory_path() / ("tvx-node-memory-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        rt::Clock clock;
        std::promise<Figures> done;
        auto figures = done.get_future();
        {
            rt::Runtime runtime(rt::RuntimeOptions{2, 2, "tvx-bench"});
            UtreexoNodeConfig config;
            config.network = bitcoin::Network::Regtest;
            config.datadir = dir.string();
            config.disable_dns_seeds = true;
            NodeEnv env;
            env.runtime = &runtime;
            env.clock = &clock;
            env.peer_timings.tick = 50ms;
            auto common = NodeCommon<chain::ChainState>::create(
                config, tarvenix::testing::regtest_chain(dir, clock),
                domain::SharedMempool(std::make_unique<tarvenix::testing::MapMempool>()), nullptr,
                std::make_shared<KillSignal>(), AddressMan(Rng(1)), std::move(env));
            if (!common) std::abort();
            UtreexoNode<chain::ChainState, IdleHour> node(std::move(*common), IdleHour{ports, &clock, &done, {}, false, {}});
            runtime.spawn(run_hour(node));
            if (figures.wait_for(300s) != std::future_status::ready) {
                state.SkipWithError("the node did not finish its hour");
                runtime.shutdown();
                return;
            }
            runtime.shutdown();
        }
        const Figures f = figures.get();
        state.counters["rss_ready_mib"] = f.ready_mib;
        state.counters["rss_growth_mib"] = f.after_mib - f.ready_mib;
        state.counters["peers_after"] = static_cast<double>(f.ready_peers);
        std::printf("RSS with %zu ready peers %.1f MiB; growth over a warped hour %.2f MiB (target under 8); "
                    "%zu peers ready after it\n",
                    kPeers, f.ready_mib, f.after_mib - f.ready_mib, f.ready_peers);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}
BENCHMARK(BM_IdleHourWith100ManualPeers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
