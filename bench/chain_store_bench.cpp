// The flat chain store in its default configuration at 1,000,000 and 4,000,000 headers (or the
// counts given as arguments).
//
// Saving: save_header + update_block_index for every header into a fresh store, against a
// floor of the work the format itself demands: the same records written in order into a
// fresh mapped file of the same size, and per header the index slot written into a fresh
// mapped index of the same size after the probe that the format makes (reading the record
// hash of every occupied slot on the way). The floor's disk blocks are allocated before its
// timing starts; the store reserves its own as it goes.
//
// Checksums: after 1,000 new headers, the CPU time of the store's checksums against the
// former computation of XXH3 over the whole mapped files (data through the mapping, holes
// fed as zeros), both apart from the disk syncs.
//
// Every ratio is the median of pairs run alternately, with the spread of the pairs. Last,
// the store is reopened and loaded and its resident memory before any lookup is printed.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "support/paired_ratio.hpp"
#include "support/proc_status.hpp"

namespace {

using tarvenix::bench::status_kib;

using namespace tarvenix;
using namespace tarvenix::chain;
namespace fs = std::filesystem;

constexpr std::size_t kRecord = 128;
constexpr std::uint64_t kCapacity = std::uint64_t{1} << 24;  // the default capacities, rounded
constexpr int kPairs = 9;
constexpr std::uint32_t kNewHeaders = 1'000;
constexpr std::uint32_t kLookups = 100'000;

fs::path scratch(const std::string& what) {
    return fs::temp_directory_path() / ("tvx-chain-store-bench-" + std::to_string(::getpid()) + "-" + what);
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "chain_store_bench: %s failed\n", what);
        std::abort();
    }
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double thread_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bitcoin::BlockHeader header_at(std::uint32_t h, const bitcoin::uint256& prev) {
    bitcoin::BlockHeader header;
    header.version = 0x20000000;
    header.prev_blockhash = prev;
    std::memcpy(header.merkle_root.data(), &h, sizeof h);
    header.time = 1'600'000'000 + h;
    header.bits = 0x207fffff;
    header.nonce = h * 7919;
    return header;
}

// The hashes of a linked chain of distinct headers, computed once; the headers themselves are
// rebuilt from them as they are saved.
std::vector<bitcoin::uint256> chain_hashes(std::uint32_t n) {
    std::vector<bitcoin::uint256> hashes;
    hashes.reserve(n);
    bitcoin::uint256 prev;
    for (std::uint32_t h = 0; h < n; ++h) hashes.push_back(prev = header_at(h, prev).hash());
    return hashes;
}

DiskBlockHeader disk_header(const std::vector<bitcoin::uint256>& hashes, std::uint32_t h) {
    return DiskBlockHeader::with_known_hash(DiskBlockHeader::State::HeadersOnly,
                                            header_at(h, h == 0 ? bitcoin::uint256{} : hashes[h - 1]), h, hashes[h]);
}

struct Mapping {
    int fd = -1;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;

    // Disk blocks for the first `reserved` bytes are allocated here, outside the timing.
    Mapping(const fs::path& path, std::size_t n, std::size_t reserved) : size(n) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd >= 0 && ::ftruncate(fd, static_cast<off_t>(n)) == 0, "floor file");
        check(::fallocate(fd, 0, 0, static_cast<off_t>(reserved)) == 0, "floor reservation");
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        check(p != MAP_FAILED, "floor mmap");
        data = static_cast<std::uint8_t*>(p);
    }
    ~Mapping() {
        ::munmap(data, size);
        ::close(fd);
    }
};

// The floor: records in order, one index slot each after the format's probe.
double floor_save(const std::vector<bitcoin::uint256>& hashes, std::uint32_t n) {
    const auto records_path = scratch("floor-records"), index_path = scratch("floor-index");
    double elapsed;
    {
        Mapping records(records_path, kCapacity * kRecord, std::size_t{n} * kRecord),
            index(index_path, kCapacity * 4, kCapacity * 4);
        auto* slots = reinterpret_cast<std::uint32_t*>(index.data);
        const double start = now_s();
        for (std::uint32_t h = 0; h < n; ++h) {
            const auto header = header_at(h, h == 0 ? bitcoin::uint256{} : hashes[h - 1]);
            std::uint8_t* r = records.data + std::size_t{h} * kRecord;
            const std::uint32_t state = 3, fields[] = {static_cast<std::uint32_t>(header.version), header.time,
                                                       header.bits, header.nonce};
            std::memcpy(r, &state, 4);
            std::memcpy(r + 4, &h, 4);
            std::memcpy(r + 8, header.prev_blockhash.data(), 32);
            std::memcpy(r + 40, header.merkle_root.data(), 32);
            std::memcpy(r + 72, fields, sizeof fields);
            std::memcpy(r + 88, hashes[h].data(), 32);
            std::memset(r + 120, 0, 8);
            std::uint64_t pos = FlatChainStore::index_hash(hashes[h]) & (kCapacity - 1);
            // A write before the first read: a page of a fresh mapping read first faults twice.
            std::atomic_ref<std::uint32_t>(slots[pos]).fetch_or(0, std::memory_order_relaxed);
            while (slots[pos] != 0) {
                const std::uint8_t* probed = records.data + std::size_t{slots[pos]} * kRecord + 88;
                benchmark::DoNotOptimize(std::memcmp(probed, hashes[h].data(), 32));
                pos = (pos + 1) & (kCapacity - 1);
            }
            slots[pos] = h;
        }
        benchmark::ClobberMemory();
        elapsed = now_s() - start;
    }
    fs::remove(records_path);
    fs::remove(index_path);
    return elapsed;
}

std::unique_ptr<FlatChainStore> open_store(const fs::path& dir) {
    auto opened = FlatChainStore::open(FlatChainStoreConfig(dir));
    check(bool(opened), "open");
    return std::move(*opened);
}

void save(FlatChainStore& store, const std::vector<bitcoin::uint256>& hashes, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t h = from; h < to; ++h) {
        check(bool(store.save_header(disk_header(hashes, h))), "save_header");
        check(bool(store.update_block_index(h, hashes[h])), "update_block_index");
    }
}

double store_save(const std::vector<bitcoin::uint256>& hashes, std::uint32_t n) {
    const auto dir = scratch("save");
    double elapsed;
    {
        auto store = open_store(dir);
        const double start = now_s();
        save(*store, hashes, 0, n);
        elapsed = now_s() - start;
    }
    fs::remove_all(dir);
    return elapsed;
}

// The former checksum of one file: XXH3 over its mapping, holes fed as zeros. The data pages
// are touched first, so that only the hashing counts, as in a process that had them mapped.
double former_checksum_cpu(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open for the former checksum");
    const auto size = static_cast<off_t>(fs::file_size(path));
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    check(map != MAP_FAILED, "mmap for the former checksum");
    const auto* data = static_cast<const std::uint8_t*>(map);
    std::vector<std::pair<off_t, off_t>> extents;  // data, holes between
    for (off_t pos = 0; pos < size;) {
        const off_t data_at = ::lseek(fd, pos, SEEK_DATA);
        if (data_at < 0 || data_at >= size) break;
        off_t hole_at = ::lseek(fd, data_at, SEEK_HOLE);
        if (hole_at < 0 || hole_at > size) hole_at = size;
        extents.emplace_back(data_at, hole_at);
        pos = hole_at;
    }
    for (const auto& [from, to] : extents)
        for (off_t at = from; at < to; at += 4096) benchmark::DoNotOptimize(data[at]);
    static const std::vector<std::uint8_t> zeros(1 << 16);
    const auto feed_zeros = [&](XXH3_state_t* state, off_t n) {
        for (; n > 0; n -= static_cast<off_t>(zeros.size()))
            XXH3_64bits_update(state, zeros.data(), std::min<std::size_t>(zeros.size(), static_cast<std::size_t>(n)));
    };
    const double start = thread_cpu_s();
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    off_t pos = 0;
    for (const auto& [from, to] : extents) {
        feed_zeros(state, from - pos);
        XXH3_64bits_update(state, data + from, static_cast<std::size_t>(to - from));
        pos = to;
    }
    feed_zeros(state, size - pos);
    benchmark::DoNotOptimize(XXH3_64bits_digest(state));
    XXH3_freeState(state);
    const double cpu = thread_cpu_s() - start;
    ::munmap(map, static_cast<std::size_t>(size));
    ::close(fd);
    return cpu;
}

void run(std::uint32_t n) {
    std::printf("== %u headers\n", n);
    std::fflush(stdout);
    auto hashes = chain_hashes(n + kPairs * kNewHeaders);

    bench::PairedRatios ratios;
    ratios.ratio("save_header + update_block_index / floor", "save", "floor save", "target at most 2");
    ratios.ratio("checksums / former checksums", "checksums", "former checksums", "target at most 0.1");
    for (int i = 0; i < kPairs; ++i)
        ratios.pair("save", [&] { return store_save(hashes, n); }, "floor save", [&] { return floor_save(hashes, n); });
    std::printf("  saving: %.0f headers/s (median)\n", n / ratios.time("save"));

    const auto dir = scratch("store");
    auto store = open_store(dir);
    save(*store, hashes, 0, n);
    check(bool(store->flush()), "flush");

    // Lookups: the last saved headers from the cache, random ones from the index.
    {
        std::mt19937 rng(7);
        const double start = now_s();
        for (std::uint32_t i = 0; i < kLookups; ++i) check(bool(store->get_header(hashes[n - 1 - i % 10'000])), "get");
        const double cached = now_s() - start;
        const double start_index = now_s();
        for (std::uint32_t i = 0; i < kLookups; ++i) check(bool(store->get_header(hashes[rng() % n])), "get");
        std::printf("  get_header: %.0f/s from the cache, %.0f/s from the index\n", kLookups / cached,
                    kLookups / (now_s() - start_index));
    }

    std::uint32_t next = n;
    for (int i = 0; i < kPairs; ++i)
        ratios.pair(
            "checksums",
            [&] {
                save(*store, hashes, next, next + kNewHeaders);
                next += kNewHeaders;
                const double start = thread_cpu_s();
                check(bool(store->compute_checksums()), "checksums");
                const double cpu = thread_cpu_s() - start;
                check(bool(store->flush()), "flush");
                return cpu;
            },
            "former checksums",
            [&] {
                double cpu = 0;
                for (const char* f : {"headers.bin", "blocks_index.bin", "fork_headers.bin"})
                    cpu += former_checksum_cpu(dir / f);
                return cpu;
            });
    std::printf("  checksum CPU per flush after %u new headers: %.1f ms, former %.1f ms (medians)\n", kNewHeaders,
                ratios.time("checksums") * 1e3, ratios.time("former checksums") * 1e3);
    ratios.print();

    store.reset();
    hashes = {};
    const long rss_before = status_kib("VmRSS"), file_before = status_kib("RssFile");
    store = open_store(dir);
    check(bool(store->load_height()), "load_height");
    check(bool(store->compute_checksums()), "checksums");
    std::printf("  reopened and loaded: %.1f MiB more resident (%.1f MiB of it file pages; target under 64 MiB)\n",
                (status_kib("VmRSS") - rss_before) / 1024.0, (status_kib("RssFile") - file_before) / 1024.0);
    store.reset();
    fs::remove_all(dir);
}

}  // namespace

// The header counts may be given as arguments; the cached lookups want 10,000 of them.
int main(int argc, char** argv) {
    std::vector<std::uint32_t> sizes;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[i], &end, 10);
        if (*end != '\0' || n < 10'000 || n > kCapacity / 2) {
            std::fprintf(stderr, "usage: chain_store_bench [headers, from 10000 to %llu]...\n",
                         static_cast<unsigned long long>(kCapacity / 2));
            return 1;
        }
        sizes.push_back(static_cast<std::uint32_t>(n));
    }
    if (sizes.empty()) sizes = {1'000'000, 4'000'000};
    for (std::uint32_t n : sizes) run(n);
    return 0;
}
