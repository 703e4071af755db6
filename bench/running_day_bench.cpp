// A caught-up node in its running phase with 10 Regular peers (bridge personas in another
// process, reached through the bridge's onion-mapping proxy), its clock stepped through a
// day in one-minute steps so that every periodic step runs, the hourly ones included. Each
// step lets 20 ms of real time pass, for the peers' pings and replies. Reports the growth of
// the resident set over the day against the node's RSS with the peers just ready (target
// under 4 MiB), and the CPU time of the maintenance ticks against the run's real time
// (target below 1% of one core).
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/chain.hpp"
#include "peer_support/child_process.hpp"
#include "peer_support/map_mempool.hpp"
#include "peer_support/regtest_chain.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvenix;
using namespace tarvenix::wire;
using namespace tarvenix::wire::node;

constexpr std::size_t kPeers = 10;
constexpr std::uint32_t kBlocks = 200;
constexpr std::uint64_t kSeed = 3;

double rss_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "running_day_bench: %s\n", what);
    std::exit(1);
}

// The bridge program with the personas, the onion names and proxy port it prints for them.
struct BridgeProcess {
    testing::Child child;
    std::vector<std::string> onions;
    std::vector<std::uint16_t> ports;
    std::string tip;
    std::uint16_t proxy = 0;

    BridgeProcess() : child(arguments()) {
        for (std::string line = child.line(); !line.empty() && line != "ready"; line = child.line()) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "persona") {
                std::string name, mode, onion;
                unsigned port = 0;
                in >> name >> mode >> port >> onion;
                onions.push_back(onion);
                ports.push_back(static_cast<std::uint16_t>(port));
            } else if (word == "tip") {
                unsigned height = 0;
                in >> height >> tip;
            } else if (word == "proxy") {
                unsigned port = 0;
                in >> port;
                proxy = static_cast<std::uint16_t>(port);
            }
        }
    }
    ~BridgeProcess() { child.interrupt_and_wait(); }

    static std::vector<std::string> arguments() {
        std::vector<std::string> args = {TVX_BRIDGE_BINARY, "--blocks", std::to_string(kBlocks), "--seed",
                                         std::to_string(kSeed)};
        for (std::size_t i = 0; i < kPeers; ++i) {
            args.push_back("--persona");
            args.push_back("day" + std::to_string(i) + ":v1");
        }
        return args;
    }
};

// Shared between the bench thread and the node task.
struct Progress {
    std::atomic<std::size_t> ready{0};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<double> tick_cpu{0};
};

// The running phase with its ticks' CPU time measured on the thread that runs them.
struct Measured {
    static constexpr ContextKind kKind = ContextKind::Running;
    RunningNode running;
    Progress* progress = nullptr;

    rt::Duration tick_period() const { return running.tick_period(); }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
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
    BridgeProcess bridge;
    if (bridge.onions.size() != kPeers || bridge.proxy == 0) fail("the bridge did not start its personas");
    // The same chain as the bridge's, to be caught up with.
    bridge::Chain chain(bridge::ChainOptions{kSeed, 4});
    chain.extend(kBlocks);
    if (chain.tip().hash.to_hex() != bridge.tip) fail("the bridge serves another chain");

    const auto dir = std::filesystem::temp_directory_path() / ("tvx-running-day-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    rt::Clock clock;
    clock.freeze();
    Progress progress;
    double ready_mib = 0, after_mib = 0, real_seconds = 0;
    std::size_t ready_after = 0;
    {
        rt::Runtime runtime(rt::RuntimeOptions{2, 2, "tvx-bench"});
        auto state = testing::regtest_chain(dir, clock);
        if (!state) fail("the chain store");
        for (std::uint32_t h = 1; h <= chain.height(); ++h)
            if (!state->accept_header(chain.at(h).block.header)) fail("a header");
        if (!state->mark_chain_as_assumed(accumulator::Stump{chain.tip().roots, chain.tip().leaves}, chain.tip().hash)
                 .value_or(false))
            fail("marking the chain");
        state->update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});

        AddressMan book(Rng(1), [&clock] { return clock.unix_now(); });
        std::vector<LocalAddress> entries;
        Rng rng(2);
        for (std::size_t i = 0; i < kPeers; ++i) {
            auto address = parse_address(bridge.onions[i] + ":" + std::to_string(bridge.ports[i]), bitcoin::Network::Regtest);
            if (!address) fail("an onion name");
            LocalAddress entry = LocalAddress::from_socket_addr(*address, 1, rng);
            entry.state = AddressState::tried(1);
            entry.services = 0x1 | 0x8 | 0x40 | 0x400 | 0x800 | 0x1000 | 0x2000;
            entry.id = i;
            entries.push_back(entry);
        }
        book.push_addresses(entries);

        UtreexoNodeConfig config;
        config.network = bitcoin::Network::Regtest;
        config.datadir = dir.string();
        config.disable_dns_seeds = true;
        config.proxy = BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), bridge.proxy};
        NodeEnv env;
        env.runtime = &runtime;
        env.clock = &clock;
        env.peer_timings.tick = 10ms;
        auto common = NodeCommon<chain::ChainState>::create(
            config, state, domain::SharedMempool(std::make_unique<testing::MapMempool>()), nullptr,
            std::make_shared<KillSignal>(), std::move(book), std::move(env));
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
        for (int minute = 0; minute < 24 * 60; ++minute) step(clock, progress, 60s, 20ms);
        real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
        after_mib = rss_mib();
        ready_after = progress.ready.load();
        const double tick_cpu = progress.tick_cpu.load() - cpu_before;

        node.common.kill_signal->set();
        clock.advance(10ms);
        (void)ended.get_future().wait_for(10s);
        runtime.shutdown();

        std::printf("RSS with %zu ready peers %.1f MiB; growth over a stepped day %.2f MiB (target under 4)\n", kPeers,
                    ready_mib, after_mib - ready_mib);
        std::printf("ticks' CPU time %.3f s over %.1f s of real time: %.3f%% of one core (target below 1%%); "
                    "%zu peers ready after the day\n",
                    tick_cpu, real_seconds, 100.0 * tick_cpu / real_seconds, ready_after);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
