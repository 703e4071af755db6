// Accumulator update on realistic blocks: an accumulator of a million leaves, blocks that
// delete 2,000 leaves with one batched proof and add 3,000. Prints the call's time against
// as many bare parent hashes as it performs, timed alternately in the same run (target: ratio
// at most 1.5), and the heap allocations of one call.
#include <algorithm>
#include <atomic>
#include <chrono>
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

// Parent hashes and heap allocations of one call, counted outside the timed loop.
struct CallFigures {
    std::uint64_t hashes = 0;
    std::uint64_t allocations = 0;
};

tarvenix::Result<CallFigures, StumpError> count_one_call(const Block& b) {
    ModifyStats stats;
    const std::uint64_t before = g_allocations.load();
    const auto r = b.stump.modify(b.additions, b.del_hashes, b.proof, &stats);
    const std::uint64_t allocations = g_allocations.load() - before;
    if (!r) return tarvenix::fail(r.error());
    return CallFigures{stats.parent_hashes, allocations};
}

struct Timings {
    double call_seconds = 0;  // one modify call
    double hash_seconds = 0;  // one bare SHA-512/256 of 64 bytes
};

// Each iteration times one call and then as many bare hashes of distinct 64-byte inputs as
// the call performs, so that both sides see the same machine load; only the call counts as
// the iteration's time.
void modify_against_hashes(benchmark::State& state, const Block& b, std::uint64_t hashes, Timings& out) {
    using Clock = std::chrono::steady_clock;
    std::uint8_t buf[64] = {};
    std::chrono::duration<double> calls{0};
    std::chrono::duration<double> bare{0};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = b.stump.modify(b.additions, b.del_hashes, b.proof);
        benchmark::DoNotOptimize(r);
        const auto t1 = Clock::now();
        for (std::uint64_t i = 0; i < hashes; ++i) {
            std::memcpy(buf, &i, sizeof i);
            auto digest = tarvenix::bitcoin::sha512_256_64(buf);
            benchmark::DoNotOptimize(digest);
        }
        const auto t2 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        calls += t1 - t0;
        bare += t2 - t1;
    }
    const auto n = static_cast<double>(state.iterations());
    out.call_seconds = calls.count() / n;
    out.hash_seconds = bare.count() / (n * static_cast<double>(hashes));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Block& b = block();
    const auto figures = count_one_call(b);
    if (!figures) {
        std::fprintf(stderr, "modify failed: %s\n", debug(figures.error()).c_str());
        return 1;
    }
    Timings timings;
    benchmark::RegisterBenchmark("BM_Modify", modify_against_hashes, std::cref(b), figures->hashes, std::ref(timings))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    if (timings.call_seconds > 0) {
        const auto hashes = static_cast<double>(figures->hashes);
        std::printf("\nmodify: %.3f ms per call, %.0f parent hashes per call, one bare hash %.1f ns\n",
                    timings.call_seconds * 1e3, hashes, timings.hash_seconds * 1e9);
        std::printf("ratio of call time to its hashing: %.3f (target at most 1.5)\n",
                    timings.call_seconds / (hashes * timings.hash_seconds));
    }
    std::printf("heap allocations per call: %llu\n", static_cast<unsigned long long>(figures->allocations));
    benchmark::Shutdown();
    return 0;
}
