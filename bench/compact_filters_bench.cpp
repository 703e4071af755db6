// match_any over 10,000 stored filters of mainnet-like size (1,000 to 5,000 elements) with
// 100 scripts, against the bare Golomb-Rice decode of the same filters held in memory. The
// figure to watch is the ratio of the two times: the store's reading, the per-block script
// hashing and the merge should cost little beyond decoding.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/paired_ratio.hpp"

#include "bitcoin/hash.hpp"
#include "compact_filters/bip158.hpp"
#include "compact_filters/network_filters.hpp"

namespace {

using namespace tarvenix;
using namespace tarvenix::compact_filters;

constexpr std::uint32_t kFilters = 10'000;
constexpr std::size_t kScripts = 100;

// Stands in for the chain that match_any receives as its last argument. A height past the last
// stored hash yields nullopt instead of an out-of-range read.
struct Chain {
    std::vector<bitcoin::uint256> hashes;
    std::optional<bitcoin::uint256> get_block_hash(std::uint32_t h) const {
        if (h >= hashes.size()) return std::nullopt;
        return hashes[h];
    }
};

// Length is 22 plus 0 to 12, so 22 to 34 bytes, the span from a P2WPKH output script to a P2WSH or
// P2TR one.
Bytes random_script(std::mt19937_64& rng) {
    Bytes s(22 + rng() % 13);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    return s;
}

// Holds each filter twice, in `filters` for the bare decode and in `store` under its height for
// match_any, so both benchmarks work on identical bytes.
struct Fixture {
    std::filesystem::path dir;
    Chain chain;
    std::vector<Bytes> filters;
    std::vector<Bytes> scripts;
    std::unique_ptr<NetworkFilters> store;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / ("tvx-cfilters-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto opened = FlatFiltersStore::open(dir / "cfilters");
        if (!opened) std::abort();
        store = std::make_unique<NetworkFilters>(std::move(*opened));

        // The fixed seed gives every run the same filters and scripts, which keeps timings
        // comparable between runs.
        std::mt19937_64 rng(42);
        std::vector<Bytes> elements;
        std::vector<ByteSpan> spans;
        for (std::uint32_t h = 0; h < kFilters; ++h) {
            // The height in little-endian bytes makes each hash distinct: 9,999 is 0x270F and
            // gives 0F 27 00 00.
            const std::uint8_t hb[4] = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                                        static_cast<std::uint8_t>(h >> 16), 0};
            chain.hashes.push_back(bitcoin::sha256d(hb));
            elements.resize(1000 + rng() % 4001);
            for (auto& e : elements) e = random_script(rng);
            // The spans only view the scripts in `elements`, which each round replaces, so they
            // must be rebuilt after the refill and before encoding.
            spans.assign(elements.begin(), elements.end());
            filters.push_back(encode_filter(FilterKey::for_block(chain.hashes.back()), spans));
            if (!store->put_filter(filters.back(), h)) std::abort();
        }
        for (std::size_t i = 0; i < kScripts; ++i) scripts.push_back(random_script(rng));
    }
    ~Fixture() {
        // The store is closed before its directory is deleted. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BareDecode(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const Bytes& filter : f.filters) {
            auto values = decode_filter(filter);
            if (!values) std::abort();
            // back() needs a non-empty result, which holds because each filter encodes at least
            // 1,000 elements. The sum makes every decode count towards a used value.
            sum += values->back();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kFilters);
}
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);

void BM_MatchAny(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Both bounds stay empty so that the call covers the same kFilters filters as the bare
        // decode; the ratio and the item count rely on that.
        auto found = f.store->match_any(f.scripts, std::nullopt, std::nullopt, f.chain);
        if (!found) std::abort();
        benchmark::DoNotOptimize(found->size());
    }
    state.SetItemsProcessed(state.iterations() * kFilters);
}
BENCHMARK(BM_MatchAny)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();  // built once, outside the timed runs
    tarvenix::bench::PairedRatios ratios;
    // The two names must equal the registered benchmark functions, since their times are looked up
    // by name.
    ratios.ratio("match_any / bare decode", "BM_MatchAny", "BM_BareDecode", "target at most 1.5");
    ratios.run();
    ratios.print();
    // Without a positive time the rate is skipped, which avoids a division by zero. A time of 0.5
    // s would print 20,000.
    if (const double match = ratios.time("BM_MatchAny"); match > 0)
        std::printf("%.0f filters per second\n", kFilters / match);
    benchmark::Shutdown();
    return 0;
}
