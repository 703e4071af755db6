// Hashes and block decoding, each against the bare operation on the same input in the same
// run: the OpenSSL low-level calls for the hashes, a memcpy of the bytes for decoding (the
// cost of touching the input once). Ratios are printed after the table; the hash wrappers
// should stay within 1.1x.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <openssl/sha.h>

#include "base/testing/vectors.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "bitcoin/network.hpp"

namespace {
using namespace tarvenix;
using namespace tarvenix::bitcoin;

template <std::size_t N>
std::array<std::uint8_t, N> filled() {
    std::array<std::uint8_t, N> a;
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return a;
}

const std::optional<Bytes>& block_bytes() {
    static const std::optional<Bytes> bytes = [] () -> std::optional<Bytes> {
        auto raw = tarvenix::testing::read_vector_file("block413567.raw");
        if (!raw) return std::nullopt;
        return Bytes(raw->begin(), raw->end());
    }();
    return bytes;
}

const Block* decoded_block() {
    static const std::optional<Block> block = [] () -> std::optional<Block> {
        if (!block_bytes()) return std::nullopt;
        auto b = decode_block(*block_bytes());
        if (!b) return std::nullopt;
        return *b;
    }();
    return block ? &*block : nullptr;
}

constexpr const char* kNoBlock = "block413567.raw not found (set TARVENIX_VECTORS_DIR)";

// The bare double SHA-256: OpenSSL 3's one-shot SHA256() goes through EVP and its
// algorithm fetch, so the baseline is the low-level context calls.
void bare_sha256d(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint8_t mid[32];
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, in, n);
    SHA256_Final(mid, &c);
    SHA256_Init(&c);
    SHA256_Update(&c, mid, sizeof mid);
    SHA256_Final(out, &c);
}

void Sha256d80_OpenSSL(benchmark::State& state) {
    auto in = filled<80>();
    std::uint8_t out[32];
    for (auto _ : state) {
        bare_sha256d(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
        in[0] ^= out[0];
    }
}

void Sha256d80_Ours(benchmark::State& state) {
    auto in = filled<80>();
    for (auto _ : state) {
        const uint256 out = sha256d(in);
        benchmark::DoNotOptimize(out);
        in[0] ^= out.bytes[0];
    }
}

void HeaderHash_Ours(benchmark::State& state) {
    BlockHeader h = genesis_block(Network::Bitcoin).header;
    for (auto _ : state) {
        const uint256 out = h.hash();
        benchmark::DoNotOptimize(out);
        h.nonce ^= out.bytes[0];
    }
}

void Sha256d64_OpenSSL(benchmark::State& state) {
    auto in = filled<64>();
    std::uint8_t out[32];
    for (auto _ : state) {
        bare_sha256d(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
        in[0] ^= out[0];
    }
}

void Sha256d64_Ours(benchmark::State& state) {
    auto in = filled<64>();
    std::uint8_t out[32];
    for (auto _ : state) {
        sha256d64(out, in.data(), 1);
        benchmark::DoNotOptimize(out);
        in[0] ^= out[0];
    }
}

// OpenSSL has no low-level SHA-512/256; SHA-512 of 64 bytes through its context calls runs
// the same compression and padding.
void Sha512_256_64_OpenSSL(benchmark::State& state) {
    auto in = filled<64>();
    std::uint8_t out[64];
    for (auto _ : state) {
        SHA512_CTX c;
        SHA512_Init(&c);
        SHA512_Update(&c, in.data(), in.size());
        SHA512_Final(out, &c);
        benchmark::DoNotOptimize(out);
        in[0] ^= out[0];
    }
}

void Sha512_256_64_Ours(benchmark::State& state) {
    auto in = filled<64>();
    for (auto _ : state) {
        const Digest32 out = sha512_256_64(in.data());
        benchmark::DoNotOptimize(out);
        in[0] ^= out[0];
    }
}

void BlockCopy_Memcpy(benchmark::State& state) {
    if (!block_bytes()) return state.SkipWithError(kNoBlock);
    const Bytes& in = *block_bytes();
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BlockDecode_Ours(benchmark::State& state) {
    if (!block_bytes()) return state.SkipWithError(kNoBlock);
    const Bytes& in = *block_bytes();
    for (auto _ : state) {
        auto block = decode_block(in);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// Transaction ids of the whole block: serialize-then-hash against the streamed ids.
void BlockTxids_SerializeThenHash(benchmark::State& state) {
    const Block* block = decoded_block();
    if (!block) return state.SkipWithError(kNoBlock);
    for (auto _ : state)
        for (const auto& tx : block->txdata) benchmark::DoNotOptimize(sha256d(tx.serialize(false)));
}

void BlockTxids_Ours(benchmark::State& state) {
    const Block* block = decoded_block();
    if (!block) return state.SkipWithError(kNoBlock);
    for (auto _ : state)
        for (const auto& tx : block->txdata) benchmark::DoNotOptimize(tx.txid());
}

void BlockMerkleRoot_Ours(benchmark::State& state) {
    const Block* block = decoded_block();
    if (!block) return state.SkipWithError(kNoBlock);
    const auto txids = block_txids(*block);
    for (auto _ : state) benchmark::DoNotOptimize(merkle_root(txids));
}

BENCHMARK(Sha256d80_OpenSSL);
BENCHMARK(Sha256d80_Ours);
BENCHMARK(HeaderHash_Ours);
BENCHMARK(Sha256d64_OpenSSL);
BENCHMARK(Sha256d64_Ours);
BENCHMARK(Sha512_256_64_OpenSSL);
BENCHMARK(Sha512_256_64_Ours);
BENCHMARK(BlockCopy_Memcpy);
BENCHMARK(BlockDecode_Ours);
BENCHMARK(BlockTxids_SerializeThenHash);
BENCHMARK(BlockTxids_Ours);
BENCHMARK(BlockMerkleRoot_Ours);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One figure per benchmark: the median when repeated, else the single run.
        for (const auto& r : runs) {
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) continue;
            times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    void print_ratios() const {
        const std::pair<const char*, const char*> pairs[] = {
            {"Sha256d80_Ours", "Sha256d80_OpenSSL"},
            {"HeaderHash_Ours", "Sha256d80_OpenSSL"},
            {"Sha256d64_Ours", "Sha256d64_OpenSSL"},
            {"Sha512_256_64_Ours", "Sha512_256_64_OpenSSL"},
            {"BlockDecode_Ours", "BlockCopy_Memcpy"},
            {"BlockTxids_Ours", "BlockTxids_SerializeThenHash"},
        };
        std::cout << "\nratio (time of ours / time of baseline):\n";
        for (const auto& [ours, base] : pairs) {
            auto o = times_.find(ours), b = times_.find(base);
            if (o == times_.end() || b == times_.end()) continue;
            std::cout << "  " << ours << " / " << base << " = " << o->second / b->second << "\n";
        }
    }

private:
    std::map<std::string, double> times_;
};
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
