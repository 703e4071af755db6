// The flat chain store with 1,000,000 headers in its default configuration: saving a header
// with its index entry against a bare copy of the same 128-byte records into a mapped file,
// lookups from the cache and from the index, and a flush. Afterwards the store is reopened
// and its memory beyond the mapped files' resident pages is printed.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "support/ratio_reporter.hpp"

namespace {

using namespace tarvenix;
using namespace tarvenix::chain;

constexpr std::uint32_t kHeaders = 1'000'000;
constexpr std::size_t kRecord = 128;
constexpr std::uint32_t kLookups = 100'000;

std::filesystem::path scratch(const char* what) {
    return std::filesystem::temp_directory_path() /
           ("tvx-chain-store-bench-" + std::to_string(::getpid()) + "-" + what);
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "chain_store_bench: %s failed\n", what);
        std::abort();
    }
}

// A linked chain of distinct headers; their hashes are computed once, here.
std::vector<DiskBlockHeader> make_chain() {
    std::vector<DiskBlockHeader> chain;
    chain.reserve(kHeaders);
    bitcoin::uint256 prev;
    for (std::uint32_t h = 0; h < kHeaders; ++h) {
        bitcoin::BlockHeader header;
        header.version = 0x20000000;
        header.prev_blockhash = prev;
        std::memcpy(header.merkle_root.data(), &h, sizeof h);
        header.time = 1'600'000'000 + h;
        header.bits = 0x207fffff;
        header.nonce = h * 7919;
        chain.push_back(DiskBlockHeader::headers_only(header, h));
        prev = chain.back().block_hash();
    }
    return chain;
}

// The records as the store lays them out, for the bare-write baseline.
std::vector<std::uint8_t> make_records(const std::vector<DiskBlockHeader>& chain) {
    std::vector<std::uint8_t> out(chain.size() * kRecord);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::uint8_t* p = out.data() + i * kRecord;
        const auto& d = chain[i];
        const std::uint32_t state = static_cast<std::uint32_t>(d.state()), height = *d.height();
        std::memcpy(p, &state, 4);
        std::memcpy(p + 4, &height, 4);
        std::memcpy(p + 8, d.header().prev_blockhash.data(), 32);
        std::memcpy(p + 40, d.header().merkle_root.data(), 32);
        const std::uint32_t fields[] = {static_cast<std::uint32_t>(d.header().version), d.header().time,
                                        d.header().bits, d.header().nonce};
        std::memcpy(p + 72, fields, sizeof fields);
        std::memcpy(p + 88, d.block_hash().data(), 32);
    }
    return out;
}

struct Fixture {
    std::vector<DiskBlockHeader> chain = make_chain();
    std::vector<std::uint8_t> records = make_records(chain);
    std::filesystem::path dir = scratch("store");
    std::unique_ptr<FlatChainStore> store;
    bool filled = false;  // the store holds the whole chain

    ~Fixture() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void fresh_store() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        auto opened = FlatChainStore::open(FlatChainStoreConfig(dir / "chaindata"));
        check(bool(opened), "open");
        store = std::move(*opened);
        filled = false;
    }

    void fill() {
        for (const auto& header : chain) {
            check(bool(store->save_header(header)), "save_header");
            check(bool(store->update_block_index(*header.height(), header.block_hash())), "update_block_index");
        }
        filled = true;
    }

    FlatChainStore& filled_store() {
        if (!filled) {
            fresh_store();
            fill();
        }
        return *store;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BareRecordWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const auto path = scratch("bare");
    for (auto _ : state) {
        state.PauseTiming();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd >= 0 && ::ftruncate(fd, static_cast<off_t>(f.records.size())) == 0, "bare file");
        void* map = ::mmap(nullptr, f.records.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        check(map != MAP_FAILED, "bare mmap");
        state.ResumeTiming();
        auto* out = static_cast<std::uint8_t*>(map);
        for (std::size_t i = 0; i < kHeaders; ++i)
            std::memcpy(out + i * kRecord, f.records.data() + i * kRecord, kRecord);
        benchmark::ClobberMemory();
        state.PauseTiming();
        ::munmap(map, f.records.size());
        ::close(fd);
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kHeaders);
}
BENCHMARK(BM_BareRecordWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_SaveHeaderAndIndex(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.fresh_store();
        state.ResumeTiming();
        f.fill();
    }
    state.SetItemsProcessed(state.iterations() * kHeaders);
}
BENCHMARK(BM_SaveHeaderAndIndex)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_GetHeaderFromCache(benchmark::State& state) {
    Fixture& f = fixture();
    FlatChainStore& store = f.filled_store();
    // The last saved headers are the cached ones.
    const std::size_t first = f.chain.size() - 10'000;
    std::size_t i = 0;
    for (auto _ : state) {
        auto got = store.get_header(f.chain[first + i].block_hash());
        benchmark::DoNotOptimize(got);
        if (++i == 10'000) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHeaderFromCache);

void BM_GetHeaderFromIndex(benchmark::State& state) {
    Fixture& f = fixture();
    FlatChainStore& store = f.filled_store();
    // Random heights across the chain: nearly every lookup misses the cache.
    std::mt19937 rng(7);
    std::vector<std::uint32_t> heights(kLookups);
    for (auto& h : heights) h = rng() % kHeaders;
    std::size_t i = 0;
    for (auto _ : state) {
        auto got = store.get_header(f.chain[heights[i]].block_hash());
        benchmark::DoNotOptimize(got);
        if (++i == kLookups) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHeaderFromIndex);

void BM_Flush(benchmark::State& state) {
    Fixture& f = fixture();
    FlatChainStore& store = f.filled_store();
    std::uint32_t next = 0;
    for (auto _ : state) {
        // A flush follows some thousand rewritten headers, as after a batch of blocks.
        state.PauseTiming();
        for (std::uint32_t n = 0; n < 2'000; ++n, next = (next + 1) % kHeaders)
            check(bool(store.save_header(f.chain[next])), "save_header");
        state.ResumeTiming();
        check(bool(store.flush()), "flush");
    }
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->Iterations(5);

class StoreReporter : public bench::RatioReporter {
public:
    void Finalize() override {
        RatioReporter::Finalize();
        const double bare = time("BM_BareRecordWrite");
        const double save = time("BM_SaveHeaderAndIndex");
        if (bare > 0 && save > 0)
            std::printf("save_header + update_block_index: %.0f headers/s; / bare record write: %.2f "
                        "(target at most 3)\n",
                        kHeaders / (save / 1e3), save / bare);
        if (const double t = time("BM_GetHeaderFromCache"); t > 0)
            std::printf("get_header from the cache: %.0f headers/s\n", 1e9 / t);
        if (const double t = time("BM_GetHeaderFromIndex"); t > 0)
            std::printf("get_header from the index: %.0f headers/s\n", 1e9 / t);
        if (const double t = time("BM_Flush"); t > 0)
            std::printf("flush of %u headers: %.0f ms\n", kHeaders, t);
    }
};

// Resident kibibytes of one kind from /proc/self/status ("RssAnon", "RssFile").
long resident_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field + ":") {
            status >> value;
            return value;
        }
        std::getline(status, key);
    }
    return -1;
}

// Reopens the filled store, warms its cache with lookups and prints the anonymous memory it
// added: everything beyond the mapped files' resident pages.
void report_reopened_rss(Fixture& f) {
    check(bool(f.filled_store().flush()), "flush");
    f.store.reset();
    std::vector<bitcoin::uint256> hashes;
    hashes.reserve(kLookups);
    std::mt19937 rng(11);
    for (std::uint32_t i = 0; i < kLookups; ++i) hashes.push_back(f.chain[rng() % kHeaders].block_hash());
    std::vector<DiskBlockHeader>().swap(f.chain);
    std::vector<std::uint8_t>().swap(f.records);

    const long before = resident_kib("RssAnon");
    auto opened = FlatChainStore::open(FlatChainStoreConfig(f.dir / "chaindata"));
    check(bool(opened), "reopen");
    f.store = std::move(*opened);
    check(bool(f.store->load_height()), "load_height");
    check(bool(f.store->compute_checksums()), "checksums");
    for (const auto& h : hashes) check(bool(f.store->get_header(h)), "get_header");
    const long after = resident_kib("RssAnon");
    // The whole process's anonymous memory bounds the store's from above.
    std::printf("reopened store: %.1f MiB added, process %.1f MiB, beyond the mapped files' %.1f MiB resident "
                "pages (target under 64 MiB)\n",
                (after - before) / 1024.0, after / 1024.0, resident_kib("RssFile") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Fixture& f = fixture();  // built once, outside the timed runs
    StoreReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report_reopened_rss(f);
    benchmark::Shutdown();
    return 0;
}
