// Accumulator update on realistic blocks: an accumulator of a million leaves, blocks that
// delete 2,000 leaves with one batched proof and add 3,000. Prints the call's time (working
// in scratch space kept between calls, as the chain state does) against as many bare parent
// hashes as it performs (target: ratio at most 1.5), and the heap allocations of one call.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <new>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "accumulator/stump.hpp"
#include "accumulator/util.hpp"
#include "bitcoin/hash.hpp"
#include "support/paired_ratio.hpp"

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

        std::set<std::uint64_t> chosen;
        while (chosen.size() < kDeletions) chosen.insert(rng() % kLeaves);
        out.proof.targets.assign(chosen.begin(), chosen.end());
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

// Parent hashes and heap allocations of one call, counted outside the timed runs: the
// first call in a fresh scratch, and a later one.
struct CallFigures {
    std::uint64_t hashes = 0;
    std::uint64_t first_allocations = 0;
    std::uint64_t later_allocations = 0;
};

tarvenix::Result<CallFigures, StumpError> count_calls(const Block& b, ModifyScratch& scratch) {
    CallFigures figures;
    for (std::uint64_t* allocations : {&figures.first_allocations, &figures.later_allocations}) {
        ModifyStats stats;
        const std::uint64_t before = g_allocations.load();
        const auto r = b.stump.modify(b.additions, b.del_hashes, b.proof, scratch, &stats);
        *allocations = g_allocations.load() - before;
        if (!r) return tarvenix::fail(r.error());
        figures.hashes = stats.parent_hashes;
    }
    return figures;
}

void BM_Modify(benchmark::State& state, const Block& b, ModifyScratch& scratch) {
    for (auto _ : state) {
        auto r = b.stump.modify(b.additions, b.del_hashes, b.proof, scratch);
        benchmark::DoNotOptimize(r);
    }
}

// As many bare SHA-512/256 hashes of distinct 64-byte inputs as one call performs.
void BM_BareHashes(benchmark::State& state, std::uint64_t hashes) {
    std::uint8_t buf[64] = {};
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < hashes; ++i) {
            std::memcpy(buf, &i, sizeof i);
            auto digest = tarvenix::bitcoin::sha512_256_64(buf);
            benchmark::DoNotOptimize(digest);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Block& b = block();
    ModifyScratch scratch;
    const auto figures = count_calls(b, scratch);
    if (!figures) {
        std::fprintf(stderr, "modify failed: %s\n", debug(figures.error()).c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("BM_Modify", BM_Modify, std::cref(b), std::ref(scratch))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BareHashes", BM_BareHashes, figures->hashes)->Unit(benchmark::kMillisecond);
    tarvenix::bench::PairedRatios ratios;
    ratios.ratio("modify / its parent hashes", "BM_Modify", "BM_BareHashes", "target at most 1.5");
    ratios.run();
    std::printf("\nmodify: %.3f ms per call, %llu parent hashes per call\n", ratios.time("BM_Modify") * 1e3,
                static_cast<unsigned long long>(figures->hashes));
    ratios.print();
    std::printf("heap allocations per call: %llu in a fresh scratch, %llu once it has grown\n",
                static_cast<unsigned long long>(figures->first_allocations),
                static_cast<unsigned long long>(figures->later_allocations));
    benchmark::Shutdown();
    return 0;
}
