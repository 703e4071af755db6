// The whole sync: a fresh node downloads and validates a chain of many-input blocks from the
// bridge program (its own process) over loopback with the version 2 transport, against the
// floor of the same work measured bare in the same run: every script check of those blocks
// through the script API and the accumulator modify of every block, single-threaded.
// Prints blocks per second, the ratio (target at most 1.3) and the node's peak resident set
// beyond mapped files (target under 64 MiB).
//
// Then SwiftSync against proof-based block sync of the same blocks from the same bridge (four
// of its personas), both with the assume-valid block at the tip (so neither checks scripts),
// on every core: the wall time of the phase that validates the blocks (from the end of chain
// selection to the tip), target SwiftSync at least 3 times faster, and the average number of
// block checks running at once while SwiftSync checks.
//
//   sync_bench [--blocks=N] [--inputs=K] [--pairs=P] [benchmark flags]
//
// The chain (N blocks, K key-path spends in each from the first mature coinbase on; 1,000
// and 600 by default, over 500,000 signatures) is made once by the bridge and kept in the
// build tree.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/chain_file.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "kessor/kessor.hpp"
#include "mempool/mempool.hpp"
#include "peer_support/child_process.hpp"
#include "script/kernel.hpp"
#include "support/paired_ratio.hpp"
#include "wire/p2p_wire/node/run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvenix;
using Clock = std::chrono::steady_clock;

struct Size {
    std::uint32_t blocks = 1000;
    std::uint32_t inputs = 600;
    int pairs = 3;
};

bridge::ChainOptions chain_options(const Size& size) { return {1, 4, size.inputs}; }

std::filesystem::path chain_path(const Size& size, const char* ending) {
    return std::filesystem::path(TVX_SYNC_BENCH_CHAINS) /
           ("chain-" + std::to_string(size.blocks) + "-" + std::to_string(size.inputs) + ending);
}
std::filesystem::path chain_file(const Size& size) { return chain_path(size, ".bin"); }
std::filesystem::path hints_file(const Size& size) { return chain_path(size, ".hints"); }

// Ends the run: thrown to main, so that the bridge process is stopped on the way.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// A field of /proc/self/status in MiB.
double status_mib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return static_cast<double>(kib) / 1024.0;
}

// The resident set without file pages: the heap, stacks and anonymous mappings.
double anonymous_mib() { return status_mib("RssAnon"); }

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Personas of the bridge that SwiftSync and the block sync it is compared with download from,
// so that one connection's serving does not bound how many blocks are checked at once.
constexpr std::size_t kPersonas = 4;

std::vector<std::string> bridge_arguments(const Size& size) {
    std::vector<std::string> args = {TVX_BRIDGE_BINARY, "--blocks", std::to_string(size.blocks), "--seed", "1",
                                     "--inputs", std::to_string(size.inputs), "--cache", chain_file(size).string(),
                                     "--hints", hints_file(size).string()};
    for (std::size_t i = 0; i < kPersonas; ++i) {
        args.push_back("--persona");
        args.push_back("sync" + std::to_string(i) + ":v2");
    }
    return args;
}

// The bridge program serving the chain from version-2-only personas, with the hints file of
// the chain written beside it.
struct BridgeProcess {
    tarvenix::testing::Child child;
    std::vector<std::uint16_t> ports;
    std::uint32_t tip = 0;
    bitcoin::uint256 tip_hash;

    explicit BridgeProcess(const Size& size) : child(bridge_arguments(size)) {
        for (std::string line = child.line(); !line.empty() && line != "ready"; line = child.line()) {
            std::istringstream in(line);
            std::string word, name, mode, hash;
            unsigned value = 0;
            in >> word;
            if (word == "persona" && in >> name >> mode >> value) ports.push_back(static_cast<std::uint16_t>(value));
            if (word == "tip" && in >> value >> hash) {
                tip = value;
                tip_hash = bitcoin::uint256::from_hex(hash).value_or(bitcoin::uint256{});
            }
        }
        if (ports.size() != kPersonas || tip != size.blocks || tip_hash.is_zero()) die("the bridge did not start");
    }
    ~BridgeProcess() { child.interrupt_and_wait(); }
};

// ---- the floor ----

// One block's bare work: each spending transaction with the outputs it spends, and the
// accumulator change with its proof.
struct FloorBlock {
    bitcoin::Block block;
    std::uint32_t flags = 0;
    std::vector<std::vector<bitcoin::TxOut>> spent;  // per transaction; the coinbase's empty
    accumulator::Proof proof;
    std::vector<accumulator::BitcoinNodeHash> deleted;
    std::vector<accumulator::BitcoinNodeHash> added;
};

struct Floor {
    std::vector<FloorBlock> blocks;
    std::size_t signatures = 0;
    accumulator::Stump tip;  // the bridge's accumulator after the last block
};

Floor make_floor(const Size& size) {
    auto chain = bridge::read_chain_file(chain_file(size), chain_options(size), size.blocks);
    if (!chain) die("cannot read " + chain_file(size).string());
    const auto params = chain::ChainParams::from(bitcoin::Network::Regtest);
    Floor floor;
    for (std::uint32_t h = 1; h <= chain->height(); ++h) {
        const bridge::BlockRecord& r = chain->at(h);
        FloorBlock b{r.block, params.get_validation_flags(h, r.hash), {}, r.proof, r.deleted, bridge::added_leaves(r)};
        for (const auto& tx : r.block.txdata) {
            auto& spent = b.spent.emplace_back();
            if (tx.is_coinbase()) continue;
            for (const auto& in : tx.inputs) spent.push_back(chain->transaction(in.prevout.txid)->outputs.at(in.prevout.vout));
            floor.signatures += spent.size();
        }
        floor.blocks.push_back(std::move(b));
    }
    floor.tip = {chain->tip().roots, chain->tip().leaves};
    return floor;
}

// Seconds of the bare work, single-threaded; dies when any of it fails.
double run_floor(const Floor& floor) {
    accumulator::Stump acc;
    accumulator::ModifyScratch scratch;
    const auto start = Clock::now();
    for (const FloorBlock& b : floor.blocks) {
        for (std::size_t t = 1; t < b.block.txdata.size(); ++t)
            if (!script::verify_transaction(b.block.txdata[t], b.spent[t], b.flags)) die("a script of the chain fails");
        auto next = acc.modify(b.added, b.deleted, b.proof, scratch);
        if (!next) die("a proof of the chain fails: " + accumulator::debug(next.error()));
        acc = std::move(*next);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!(acc == floor.tip)) die("the floor's accumulator differs from the bridge's");
    return seconds;
}

// ---- the node ----

// How a node run differs: how many of the bridge's personas it connects to, the assume-valid
// block, a hints file for SwiftSync, and what the node calls as each SwiftSync block check
// starts (true) and ends (false).
struct NodeOptions {
    std::size_t peers = 1;
    std::optional<bitcoin::uint256> assume_valid;
    std::optional<std::filesystem::path> hints;
    std::function<void(bool)> check_probe;
};

struct NodeRun {
    double seconds = 0;
    double phase_seconds = 0;  // from the end of chain selection
    Clock::time_point selected;
    double cpu_seconds = 0;  // of the whole process, on every thread
    double anonymous_before_mib = 0;
    double anonymous_peak_mib = 0;
    accumulator::Stump acc;  // the node's accumulator at the tip
};

rt::Task<void> drive(wire::node::NodeCommon<chain::ChainState> common, wire::node::Completion completion,
                     std::promise<void>* ended) {
    auto handed = co_await wire::node::run(std::move(common), std::move(completion));
    if (handed) {
        wire::node::shutdown(handed->common);
        handed->completion.send({});
    }
    ended->set_value();
}

std::shared_ptr<chain::ChainState> fresh_chain(const std::filesystem::path& dir, const NodeOptions& options) {
    auto store = chain::FlatChainStore::open(chain::FlatChainStoreConfig(dir / "chaindata"));
    if (!store) die("cannot open the chain store");
    const auto assume_valid = options.assume_valid ? chain::AssumeValidArg::user_input(*options.assume_valid)
                                                   : chain::AssumeValidArg::disabled();
    auto created = chain::ChainState::create(std::move(*store), {bitcoin::Network::Regtest, assume_valid, {}});
    if (!created) die("cannot create the chain state: " + created.error());
    return *created;
}

// A fresh node in a fresh folder syncing from the bridge, timed from its start until it has
// validated the bridge's tip.
NodeRun run_node(const BridgeProcess& bridge, const NodeOptions& options = {}) {
    static int runs = 0;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tvx-sync-bench-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (options.hints)
        std::filesystem::copy_file(*options.hints, dir / kessor::hints_file_name(bitcoin::network_name(bitcoin::Network::Regtest)));
    NodeRun out;
    ::malloc_trim(0);
    out.anonymous_before_mib = out.anonymous_peak_mib = anonymous_mib();
    {
        rt::Clock clock;
        auto chain = fresh_chain(dir, options);
        rt::Runtime runtime(rt::RuntimeOptions{4, 0, "tvx-sync-bench"});
        wire::UtreexoNodeConfig config;
        config.network = bitcoin::Network::Regtest;
        config.datadir = dir.string();
        config.disable_dns_seeds = true;
        config.allow_v1_fallback = false;
        for (std::size_t i = 0; i < options.peers; ++i)
            config.connect.push_back("127.0.0.1:" + std::to_string(bridge.ports.at(i)));
        wire::node::NodeEnv env;
        env.runtime = &runtime;
        env.clock = &clock;
        env.swift_check_probe = options.check_probe;
        auto common = wire::node::NodeCommon<chain::ChainState>::create(
            std::move(config), chain, domain::SharedMempool(std::make_unique<mempool::Mempool>(clock)), nullptr,
            std::make_shared<wire::node::KillSignal>(), wire::AddressMan(wire::Rng(1)), std::move(env));
        if (!common) die("cannot create the node: " + common.error().to_string());
        const wire::node::SharedKillSignal kill = common->kill_signal;
        auto [completion, completed] = rt::oneshot<std::monostate>();
        std::promise<void> ended;
        auto ended_future = ended.get_future();

        // The first connection upkeep comes ten seconds after the node is made: not part of
        // the sync.
        clock.advance(11s);
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        runtime.spawn(drive(std::move(*common), std::move(completion), &ended));
        auto last_progress = start;
        std::optional<Clock::time_point> selected;
        std::uint32_t validated = 0;
        while (validated < bridge.tip) {
            std::this_thread::sleep_for(2ms);
            out.anonymous_peak_mib = std::max(out.anonymous_peak_mib, anonymous_mib());
            if (!selected && chain->ibd_state().tag != chain::IbdState::Tag::SelectingChain) selected = Clock::now();
            const std::uint32_t now = chain->get_validation_index().value_or(0);

            if (now != validated) last_progress = Clock::now();
            validated = now;
            if (Clock::now() - last_progress > 120s) die("the node stopped at height " + std::to_string(validated));
        }
        const auto end = Clock::now();
        out.seconds = std::chrono::duration<double>(end - start).count();
        out.selected = selected.value_or(start);
        out.phase_seconds = std::chrono::duration<double>(end - out.selected).count();
        out.cpu_seconds = cpu_seconds() - cpu_start;
        out.acc = chain->acc();
        kill->set();
        if (ended_future.wait_for(60s) != std::future_status::ready) die("the node did not stop");
        runtime.shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

// The number of SwiftSync block checks running, integrated over time from the first start to
// the last end.
class BusyWorkers {
public:
    std::function<void(bool)> hook() {
        return [this](bool starting) {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            if (!first_) first_ = now;
            else busy_ += static_cast<double>(running_) * std::chrono::duration<double>(now - last_).count();
            last_ = now;
            running_ = starting ? running_ + 1 : running_ - 1;
        };
    }
    double average() {
        std::lock_guard lock(mutex_);
        const double span = first_ ? std::chrono::duration<double>(last_ - *first_).count() : 0;
        return span > 0 ? busy_ / span : 0;
    }
    // When the last check ended.
    Clock::time_point last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    std::optional<Clock::time_point> first_;
    Clock::time_point last_;
    std::size_t running_ = 0;
    double busy_ = 0;  // check-seconds
};

// SwiftSync and proof-based block sync of the whole chain, neither checking scripts.
void compare_swift_sync(const Size& size, const BridgeProcess& bridge, const accumulator::Stump& expected) {
    bench::PairedRatios ratios;
    ratios.ratio("proof-based block sync / SwiftSync, wall time after chain selection", "block sync", "SwiftSync",
                 "target >= 3");
    std::vector<double> workers;
    for (int pair = 0; pair < size.pairs; ++pair)
        ratios.pair(
            "block sync",
            [&] {
                const NodeRun run = run_node(bridge, {kPersonas, bridge.tip_hash, std::nullopt, {}});
                if (!(run.acc == expected)) die("block sync ended on another accumulator than the bridge's");
                std::printf("block sync: %.2f s after chain selection (%.2f s in all)\n", run.phase_seconds, run.seconds);
                return run.phase_seconds;
            },
            "SwiftSync",
            [&] {
                BusyWorkers busy;
                const NodeRun run = run_node(bridge, {kPersonas, bridge.tip_hash, hints_file(size), busy.hook()});
                if (!(run.acc == expected)) die("SwiftSync ended on another accumulator than the bridge's");
                workers.push_back(busy.average());
                std::printf("SwiftSync: %.2f s after chain selection (%.2f s in all; its last block check ended %.2f s "
                            "after chain selection), %.1f checks running on average\n",
                            run.phase_seconds, run.seconds,
                            std::chrono::duration<double>(busy.last() - run.selected).count(), workers.back());
                return run.phase_seconds;
            });
    ratios.print();
    std::sort(workers.begin(), workers.end());
    std::printf("  busy SwiftSync check workers: %.1f on average (median of the runs; %u cores)\n",
                workers[workers.size() / 2], std::thread::hardware_concurrency());
}

// --blocks=N, --inputs=K and --pairs=P, taken out of the arguments.
Size parse_size(int& argc, char** argv) {
    Size size;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name, unsigned long low, unsigned long high) -> std::optional<unsigned long> {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) != 0) return std::nullopt;
            char* end = nullptr;
            const unsigned long v = std::strtoul(arg.c_str() + prefix.size(), &end, 10);
            if (*end != 0 || v < low || v > high) die("bad " + arg);
            return v;
        };
        if (auto v = value("--blocks", 102, 100'000)) size.blocks = static_cast<std::uint32_t>(*v);
        else if (auto v = value("--inputs", 1, 10'000)) size.inputs = static_cast<std::uint32_t>(*v);
        else if (auto v = value("--pairs", 1, 100)) size.pairs = static_cast<int>(*v);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    return size;
}

void run(const Size& size) {
    std::filesystem::create_directories(TVX_SYNC_BENCH_CHAINS);

    const auto made = Clock::now();
    BridgeProcess bridge(size);
    std::printf("bridge ready with %u blocks after %.1f s\n", bridge.tip,
                std::chrono::duration<double>(Clock::now() - made).count());

    // The floor's data is read in only after the first node run, so that the node's resident
    // set is measured with nothing else in the process.
    std::optional<Floor> floor;
    std::vector<NodeRun> runs;
    bench::PairedRatios ratios;
    ratios.ratio("node sync / bare script checks and accumulator modify", "node", "floor", "target <= 1.3");
    for (int pair = 0; pair < size.pairs; ++pair)
        ratios.pair(
            "node",
            [&] {
                const NodeRun& run = runs.emplace_back(run_node(bridge));
                std::printf("node: %.2f s (%.2f s after chain selection; %.2f s of processor time), %.0f blocks/s, "
                            "resident beyond files %.1f MiB at most (%.1f before)\n",
                            run.seconds, run.phase_seconds, run.cpu_seconds, bridge.tip / run.seconds,
                            run.anonymous_peak_mib, run.anonymous_before_mib);
                return run.seconds;
            },
            "floor",
            [&] {
                if (!floor) floor = make_floor(size);
                const double seconds = run_floor(*floor);
                std::printf("floor: %.2f s for %zu script checks\n", seconds, floor->signatures);
                return seconds;
            });
    for (const NodeRun& run : runs)
        if (!(run.acc == floor->tip)) die("the node's accumulator differs from the bridge's");
    ratios.print();
    const double node = ratios.time("node");
    std::printf("  %u blocks, %zu signatures: %.0f blocks/s (median node run %.2f s)\n", bridge.tip,
                floor->signatures, bridge.tip / node, node);
    std::printf("  node's peak resident set beyond mapped files: %.1f MiB (%.1f before the run; target under 64 MiB)\n",
                runs.front().anonymous_peak_mib, runs.front().anonymous_before_mib);
    std::printf("\n");
    compare_swift_sync(size, bridge, floor->tip);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Size size = parse_size(argc, argv);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        run(size);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
