// Accumulator update on realistic blocks: an accumulator of a million leaves, blocks that
// delete 2,000 leaves with one batched proof and add 3,000. Prints the call's time against
// the bare parent hashes it performs, timed in the same run (target: ratio at most 1.5), and
// the heap allocations of one call.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "accumulator/stump.hpp"
#include "accumulator/util.hpp"
#include "bitcoin/hash.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC cannot tell that these pair with the replaced operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tarvenix::accumulator;

constexpr std::uint64_t kLeaves = 1'000'000;
constexpr std::size_t kDeletions = 2'000;
constexpr std::size_t kAdditions = 3'000;

BitcoinNodeHash random_hash(std::mt19937_64& rng) {
    BitcoinNodeHash::Bytes32 b;
    for (std::size_t i = 0; i < b.size(); i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return BitcoinNodeHash(b);
}

struct Block {
    Stump stump;
    std::vector<BitcoinNodeHash> additions;
    std::vector<BitcoinNodeHash> del_hashes;
    Proof proof;
};

// Every node of a fresh forest by local position, the block's proof drawn from it.
const Block& block() {
    static const Block b = [] {
        std::mt19937_64 rng(20240601);
        const std::uint8_t rows = tree_rows(kLeaves);
        const std::uint64_t positions = std::uint64_t{2} << rows;
        std::vector<BitcoinNodeHash> nodes(positions);
        std::vector<bool> exists(positions, false);
        std::vector<BitcoinNodeHash> leaves(kLeaves);
        for (std::uint64_t i = 0; i < kLeaves; ++i) {
            leaves[i] = nodes[i] = random_hash(rng);
            exists[i] = true;
        }
        for (std::uint64_t pos = 0; pos + 1 < positions - 1; pos += 2) {
            if (exists[pos] && exists[pos + 1]) {
                nodes[parent(pos, rows)] = parent_hash(nodes[pos], nodes[pos + 1]);
                exists[parent(pos, rows)] = true;
            }
        }
        Block out;
        auto grown = Stump{}.modify(leaves, {}, {});
        if (!grown) std::abort();
        out.stump = std::move(*grown);

        std::map<std::uint64_t, bool> chosen;
        while (chosen.size() < kDeletions) chosen[rng() % kLeaves] = true;
        for (const auto& [pos, unused] : chosen) out.proof.targets.push_back(pos);
        std::shuffle(out.proof.targets.begin(), out.proof.targets.end(), rng);
        for (const std::uint64_t t : out.proof.targets) out.del_hashes.push_back(nodes[t]);
        for (const std::uint64_t pos : get_proof_positions(out.proof.targets, kLeaves, rows)) {
            out.proof.hashes.push_back(nodes[pos]);
        }
        for (std::size_t i = 0; i < kAdditions; ++i) out.additions.push_back(random_hash(rng));
        return out;
    }();
    return b;
}

void BM_ParentHash(benchmark::State& state) {
    std::uint8_t buf[64] = {1, 2, 3};
    for (auto _ : state) {
        const auto out = tarvenix::bitcoin::sha512_256_64(buf);
        buf[0] ^= out[0];
        benchmark::DoNotOptimize(buf);
    }
}

void BM_Modify(benchmark::State& state) {
    const Block& b = block();
    ModifyStats stats;
    const std::uint64_t before = g_allocations.load();
    const auto check = b.stump.modify(b.additions, b.del_hashes, b.proof, &stats);
    const std::uint64_t allocations = g_allocations.load() - before;
    if (!check) {
        state.SkipWithError(("modify failed: " + debug(check.error())).c_str());
        return;
    }
    for (auto _ : state) {
        auto r = b.stump.modify(b.additions, b.del_hashes, b.proof);
        benchmark::DoNotOptimize(r);
    }
    state.counters["hashes"] = static_cast<double>(stats.parent_hashes);
    state.counters["proof_hashes"] = static_cast<double>(b.proof.hashes.size());
    state.counters["allocations"] = static_cast<double>(allocations);
}

BENCHMARK(BM_ParentHash);
BENCHMARK(BM_Modify)->Unit(benchmark::kMillisecond);

// Keeps the per-call CPU time and the counters of each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double seconds = 0;
        benchmark::UserCounters counters;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            figures[r.run_name.function_name] = {r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit),
                                                 r.counters};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Figures> figures;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto hash = reporter.figures.find("BM_ParentHash");
    const auto modify = reporter.figures.find("BM_Modify");
    if (hash != reporter.figures.end() && modify != reporter.figures.end()) {
        const double hashes = modify->second.counters["hashes"];
        const double ratio = modify->second.seconds / (hashes * hash->second.seconds);
        std::printf("\nmodify: %.3f ms per call, %.0f parent hashes per call, one bare hash %.1f ns\n",
                    modify->second.seconds * 1e3, hashes, hash->second.seconds * 1e9);
        std::printf("ratio of call time to its hashing: %.3f (target at most 1.5)\n", ratio);
        std::printf("heap allocations per call: %.0f\n", static_cast<double>(modify->second.counters["allocations"]));
    }
    benchmark::Shutdown();
    return 0;
}
