// A caught-up node in its running phase with 10 Regular peers (bridge personas in another
// process, reached through the bridge's onion-mapping proxy), its clock stepped through a
// day in one-minute steps so that every periodic step runs, the hourly ones included. Each
// step lets 50 ms of real time pass, for the peers' pings and replies. Reports the growth of
// the resident set over the day against the node's RSS with the peers just ready (target
// under 4 MiB), and the CPU time of the maintenance ticks against the run's real time
// (target below 1% of one core). The 30-second address-book save is written on the blocking
// pool; the bench also reports what a save costs the node task (the book copied, the job
// posted) against the whole write (serialised, written and synced).
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/chain.hpp"
#include "support/bridge_process.hpp"
#include "support/caught_up_node.hpp"
#include "support/resident_set.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvenix;
using namespace tarvenix::wire;
using namespace tarvenix::wire::node;
using tarvenix::bench::rss_mib;

constexpr std::size_t kPeers = 10;
constexpr std::uint32_t kBlocks = 200;
constexpr std::uint64_t kSeed = 3;

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "running_day_bench: %s\n", what);
    std::exit(1);
}

// Shared between the bench thread and the node task.
struct Progress {
    std::atomic<std::size_t> ready{0};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<double> tick_cpu{0};
    // Set by the bench thread: the next tick times the address-book save alone instead.
    std::atomic<bool> time_save{false};
    std::atomic<double> save_cpu{0};       // the whole save, on the node task's thread
    std::atomic<double> background_cpu{0};  // what a save in the background costs that thread
};

constexpr int kSaves = 100;

// The running phase with its ticks' CPU time measured on the thread that runs them.
struct Measured {
    static constexpr ContextKind kKind = ContextKind::Running;
    RunningNode running;
    Progress* progress = nullptr;

    rt::Duration tick_period() const { return running.tick_period(); }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
        if (progress->time_save.exchange(false)) {
            double start = thread_cpu_seconds();
            for (int i = 0; i < kSaves; ++i) (void)node.save_peers();
            progress->save_cpu.store((thread_cpu_seconds() - start) / kSaves);
            double queued = 0;
            for (int i = 0; i < kSaves; ++i) {
                start = thread_cpu_seconds();
                node.save_peers_in_background();
                queued += thread_cpu_seconds() - start;
                (void)node.peer_file.wait();
            }
            progress->background_cpu.store(queued / kSaves);
            progress->ticks.fetch_add(1);
            co_return rt::LoopControl::Continue;
        }
        const double before = thread_cpu_seconds();
        const rt::LoopControl next = running.maintenance_tick(node);
        progress->tick_cpu.store(progress->tick_cpu.load() + thread_cpu_seconds() - before);
        std::size_t ready = 0;
        for (const PeerId id : node.peer_ids) ready += node.peers.at(id).state == PeerStatus::Ready;
        progress->ready.store(ready);
        progress->ticks.fetch_add(1);
        co_return next;
    }
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer m) {
        co_await running.handle_message(node, std::move(m));
    }
};

// Moves the clock and waits (in real time) for the tick that follows.
void step(rt::Clock& clock, Progress& progress, rt::Duration by, std::chrono::milliseconds real) {
    const std::uint64_t before = progress.ticks.load();
    clock.advance(by);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (progress.ticks.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(real);
}

}  // namespace

int main() {
    tarvenix::bench::BridgeProcess bridge(TVX_BRIDGE_BINARY, kBlocks, kSeed, kPeers, "day");
    if (bridge.personas().size() != kPeers || bridge.proxy() == 0) fail("the bridge did not start its personas");
    // The same chain as the bridge's, to be caught up with.
    bridge::Chain chain(bridge::ChainOptions{kSeed, 4});
    chain.extend(kBlocks);
    if (chain.tip().hash.to_hex() != bridge.tip()) fail("the bridge serves another chain");

    const auto dir = std::filesystem::temp_directory_path() / ("tvx-running-day-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    rt::Clock clock;
    clock.freeze();
    Progress progress;
    double ready_mib = 0, after_mib = 0, real_seconds = 0;
    std::size_t ready_after = 0;
    {
        rt::Runtime runtime(rt::RuntimeOptions{2, 2, "tvx-bench"});
        auto state = tarvenix::bench::caught_up_chain(dir, clock, chain);
        if (!state) fail("the chain store");

        AddressMan book(Rng(1), [&clock] { return clock.unix_now(); });
        std::vector<LocalAddress> entries;
        Rng rng(2);
        for (std::size_t i = 0; i < kPeers; ++i) {
            const auto& persona = bridge.personas()[i];
            auto address = parse_address(persona.onion + ":" + std::to_string(persona.port), bitcoin::Network::Regtest);
            if (!address) fail("an onion name");
            LocalAddress entry = LocalAddress::from_socket_addr(*address, 1, rng);
            entry.state = AddressState::tried(1);
            entry.services = 0x1 | 0x8 | 0x40 | 0x400 | 0x800 | 0x1000 | 0x2000;
            entry.id = i;
            entries.push_back(entry);
        }
        book.push_addresses(entries);

        auto common = tarvenix::bench::regtest_node(dir, runtime, clock, state, nullptr, std::move(book),
                                                    [&](UtreexoNodeConfig& c) {
                                                        c.proxy = BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}),
                                                                                    bridge.proxy()};
                                                    });
        if (!common) fail("the node");
        const rt::SteadyTime created = common->startup_time;
        UtreexoNode<chain::ChainState, Measured> node(std::move(*common), Measured{RunningNode(state, created, 10ms), &progress});
        std::promise<void> ended;
        runtime.spawn([](auto* n, std::promise<void>* e) -> rt::Task<void> {
            (void)co_await run_phase(*n);
            e->set_value();
        }(&node, &ended));

        // Connection upkeeps, ten seconds apart, until every persona is a ready peer.
        for (int i = 0; i < 60 && progress.ready.load() < kPeers; ++i) step(clock, progress, 11s, 200ms);
        if (progress.ready.load() < kPeers) fail("the personas did not all become ready peers");
        ready_mib = rss_mib();
        const double cpu_before = progress.tick_cpu.load();
        const auto real_start = std::chrono::steady_clock::now();
        for (int minute = 0; minute < 24 * 60; ++minute) step(clock, progress, 60s, 50ms);
        real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
        after_mib = rss_mib();
        ready_after = progress.ready.load();
        const double tick_cpu = progress.tick_cpu.load() - cpu_before;
        progress.time_save.store(true);
        step(clock, progress, 10ms, 0ms);

        node.common.kill_signal->set();
        clock.advance(10ms);
        (void)ended.get_future().wait_for(10s);
        runtime.shutdown();

        std::printf("RSS with %zu ready peers %.1f MiB; growth over a stepped day %.2f MiB (target under 4)\n", kPeers,
                    ready_mib, after_mib - ready_mib);
        std::printf("ticks' CPU time %.3f s over %.1f s of real time: %.3f%% of one core (target below 1%%); "
                    "%zu peers ready after the day\n",
                    tick_cpu, real_seconds, 100.0 * tick_cpu / real_seconds, ready_after);
        std::printf("a tick takes %.3f ms; the address-book save, which runs in every one-minute step here (in "
                    "every 30th tick at one tick a second), costs the node task %.3f ms, the blocking pool %.3f ms "
                    "(written whole and synced to disk)\n",
                    1e3 * tick_cpu / (24 * 60), 1e3 * progress.background_cpu.load(), 1e3 * progress.save_cpu.load());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
