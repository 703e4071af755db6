// The running phase's compact-filter download: a caught-up node fetches and stores the basic
// filters of every block of a bridge chain (10,000 blocks unless given as the argument) from
// one persona over loopback. The baseline pushes the same "getcfilters" batches and the same
// filter messages through the same path (framing, peer task, the node's queue and common
// handling, the store) but stores each filter at the next height without the running
// context's bookkeeping (chain lookups, batch checks, pending filters, in-flight table).
// Target: the running context at most 1.5x the baseline's time.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bridge/persona.hpp"
#include "compact_filters/flat_filters_store.hpp"
#include "support/caught_up_node.hpp"
#include "support/paired_ratio.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvenix;
using namespace tarvenix::wire;
using namespace tarvenix::wire::node;

constexpr std::uint32_t kBatch = 500;

// What one run reports to the bench thread.
struct Done {
    std::promise<double> seconds;
    bool sent = false;
    void finish(std::chrono::steady_clock::time_point start) {
        if (sent) return;
        sent = true;
        seconds.set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
};

bool ready(const NodeCore& node) {
    return !node.peer_ids.empty() && node.peers.at(node.peer_ids[0]).state == PeerStatus::Ready;
}
bool complete(const NodeCore& node, std::uint32_t tip) { return node.block_filters->get_height().value_or(0) == tip; }

// The running phase, timed from its first tick with a ready peer (whose download step asks
// for the first batch) to the last filter stored.
struct Running {
    static constexpr ContextKind kKind = ContextKind::Running;
    RunningNode running;
    std::uint32_t tip = 0;
    Done* done = nullptr;
    std::optional<std::chrono::steady_clock::time_point> start;

    rt::Duration tick_period() const { return running.tick_period(); }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
        if (!start && ready(node)) start = std::chrono::steady_clock::now();
        if (start && complete(node, tip)) co_return rt::LoopControl::Stop;
        co_return co_await running.tick(node);
    }
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer m) {
        co_await running.handle_message(node, std::move(m));
        if (start && complete(node, tip)) done->finish(*start);
    }
};

// The same batches asked of the one peer and every filter stored at the next height.
struct Raw {
    static constexpr ContextKind kKind = ContextKind::Running;
    std::shared_ptr<chain::ChainState> chain;
    std::uint32_t tip = 0;
    Done* done = nullptr;
    std::optional<std::chrono::steady_clock::time_point> start;
    std::uint32_t stored = 0;

    rt::Duration tick_period() const { return 10ms; }
    void ask(NodeCore& node) {
        const std::uint32_t stop = std::min(stored + kBatch, tip);
        (void)node.send_to_peer(node.peer_ids[0], node_request::GetFilter{*chain->get_block_hash(stop), stored + 1});
    }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
        if (node.peers.empty()) node.maintain_connections();
        if (!start && ready(node)) {
            start = std::chrono::steady_clock::now();
            ask(node);
        }
        if (start && stored == tip) co_return rt::LoopControl::Stop;
        co_return rt::LoopControl::Continue;
    }
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer m) {
        if (const auto* f = std::get_if<peer_message::BlockFilter>(&m.message)) {
            (void)node.block_filters->put_filter(f->filter, ++stored);
            (void)node.block_filters->set_height(stored);
            if (stored == tip) done->finish(*start);
            else if (stored % kBatch == 0) ask(node);
        }
        co_return;
    }
};

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "running_filters_bench: %s failed\n", what);
    std::exit(1);
}

class Bench {
public:
    explicit Bench(std::uint32_t blocks) : chain_(std::make_shared<bridge::Chain>(bridge::ChainOptions{21, 0})) {
        chain_->extend(blocks);
    }

    // One download into a fresh node and store; its seconds.
    template <class Make>
    double run(Make make_context) {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("tvx-running-filters-" + std::to_string(::getpid()) + "-" + std::to_string(runs_++));
        std::filesystem::create_directories(dir);
        bridge::PersonaOptions options;
        options.name = "filters";
        options.transport = bridge::TransportMode::V1;
        bridge::Persona persona(chain_, options);
        rt::Clock clock;
        Done done;
        auto seconds = done.seconds.get_future();
        double result = 0;
        {
            rt::Runtime runtime(rt::RuntimeOptions{2, 2, "tvx-bench"});
            auto state = tarvenix::bench::caught_up_chain(dir, clock, *chain_);
            check(state != nullptr, "the chain store");
            auto store = compact_filters::FlatFiltersStore::open(dir / "cfilters");
            check(bool(store), "the filter store");
            auto filters = std::make_shared<compact_filters::NetworkFilters>(std::move(*store));

            auto common = tarvenix::bench::regtest_node(dir, runtime, clock, state, filters, AddressMan(Rng(1)),
                                                        [&](UtreexoNodeConfig& c) {
                                                            c.connect.push_back("127.0.0.1:" +
                                                                                std::to_string(persona.port()));
                                                        });
            check(bool(common), "the node");
            // Connected at once rather than at the first upkeep, ten seconds in.
            clock.advance(11s);
            const rt::SteadyTime created = common->startup_time;
            auto context = make_context(state, &done, created);
            auto node = std::make_shared<UtreexoNode<chain::ChainState, decltype(context)>>(std::move(*common),
                                                                                          std::move(context));
            runtime.spawn([](auto n) -> rt::Task<void> { (void)co_await run_phase(*n); }(node));
            check(seconds.wait_for(600s) == std::future_status::ready, "the download");
            result = seconds.get();
            node->common.kill_signal->set();
            runtime.shutdown();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return result;
    }

    std::uint32_t tip() const { return chain_->height(); }

private:
    std::shared_ptr<bridge::Chain> chain_;
    int runs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t blocks = 10'000;
    if (argc > 1) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[1], &end, 10);
        if (*end != '\0' || n < kBatch || n > 100'000) {
            std::fprintf(stderr, "usage: running_filters_bench [blocks, from %u to 100000]\n", kBatch);
            return 1;
        }
        blocks = static_cast<std::uint32_t>(n);
    }
    Bench bench(blocks);
    const std::uint32_t tip = bench.tip();
    auto running = [&] {
        return bench.run([&](std::shared_ptr<chain::ChainState> state, Done* done, rt::SteadyTime created) {
            return Running{RunningNode(state, created, 10ms), tip, done, {}};
        });
    };
    auto raw = [&] {
        return bench.run([&](std::shared_ptr<chain::ChainState> state, Done* done, rt::SteadyTime) {
            return Raw{state, tip, done, {}, 0};
        });
    };
    tarvenix::bench::PairedRatios ratios;
    ratios.ratio("running context / raw message path", "running", "raw", "target at most 1.5");
    for (int rep = 0; rep < 5; ++rep) ratios.pair("running", running, "raw", raw);
    std::printf("filters of %u blocks: running context %.0f filters/s, raw message path %.0f filters/s\n", tip,
                tip / ratios.time("running"), tip / ratios.time("raw"));
    ratios.print();
    return 0;
}
