// Hashes and block decoding, each against a bare baseline on the same input in the same run:
// double SHA-256 of 80-byte headers (and of 64-byte merkle pairs) and SHA-512/256 of 64 bytes
// against the OpenSSL low-level calls; block decoding against a memcpy of the block's bytes
// (the cost of moving them once) and against SHA-256 over them (the cost of reading them once).
// The ratios (and the decoding rate in MB/s) are printed after the table; the hash wrappers
// should stay within 1.1x, block decoding within 10x the memcpy.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "base/testing/vectors.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "bitcoin/network.hpp"
#include "support/paired_ratio.hpp"

namespace {
using namespace tarvenix;
using namespace tarvenix::bitcoin;

// A fixed pattern, the same for both sides of a pair. Byte i is i * 7 + 3 modulo 256: 3, 10, 17
// and so on, wrapping at i = 37, where 262 becomes 6.
template <std::size_t N>
std::array<std::uint8_t, N> filled() {
    std::array<std::uint8_t, N> a;
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return a;
}

// Reads the file on the first call and keeps the result for the life of the process. A failed read
// is kept too, so later calls return the same empty optional without trying again.
const std::optional<Bytes>& block_bytes() {
    static const std::optional<Bytes> bytes = [] () -> std::optional<Bytes> {
        auto raw = tarvenix::testing::read_vector_file("block413567.raw");
        if (!raw) return std::nullopt;
        return Bytes(raw->begin(), raw->end());
    }();
    return bytes;
}

// Decodes the block once and returns a pointer into static storage that callers must not free. It
// is null both when the file could not be read and when decoding failed.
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

// The bare double SHA-256 of an N-byte input: OpenSSL 3's one-shot SHA256() goes through
// EVP and its algorithm fetch, so the baseline is the low-level context calls.
template <std::size_t N>
void bare_sha256d(benchmark::State& state) {
    // A local copy, because the loop changes its first byte.
    auto in = filled<N>();
    std::uint8_t mid[32];
    std::uint8_t out[32];
    for (auto _ : state) {
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Update(&c, in.data(), in.size());
        SHA256_Final(mid, &c);
        // The final call ends the first hash, so the context must be initialised again before it
        // takes the 32-byte digest as its input.
        SHA256_Init(&c);
        SHA256_Update(&c, mid, sizeof mid);
        SHA256_Final(out, &c);
        benchmark::DoNotOptimize(out);
        // Feeding the result back makes each hash depend on the one before. The compiler cannot
        // move the work out of the loop, and the processor cannot overlap successive hashes. The
        // wrapper benchmarks do the same, so both sides measure latency.
        in[0] ^= out[0];
    }
}

// With at least 9 bytes of padding, 80 bytes fill two 64-byte SHA-256 blocks, and the 32-byte
// digest fills one more: three compressions per iteration.
void Sha256d80_OpenSSL(benchmark::State& state) { bare_sha256d<80>(state); }

void Sha256d80_Ours(benchmark::State& state) {
    auto in = filled<80>();
    for (auto _ : state) {
        const uint256 out = sha256d(in);
        benchmark::DoNotOptimize(out);
        in[0] ^= out.bytes[0];
    }
}

// Starts from a real header and times hash() on the structure, so turning the fields into bytes is
// included. Changing the nonce gives each iteration a different header that depends on the last
// result.
void HeaderHash_Ours(benchmark::State& state) {
    BlockHeader h = genesis_block(Network::Bitcoin).header;
    for (auto _ : state) {
        const uint256 out = h.hash();
        benchmark::DoNotOptimize(out);
        h.nonce ^= out.bytes[0];
    }
}

// A 64-byte input also needs a second block for its padding, so this costs three compressions, as
// the 80-byte case does.
void Sha256d64_OpenSSL(benchmark::State& state) { bare_sha256d<64>(state); }

void Sha256d64_Ours(benchmark::State& state) {
    auto in = filled<64>();
    std::uint8_t out[32];
    for (auto _ : state) {
        // The last argument is the number of 64-byte inputs. One per call matches the baseline,
        // which also hashes a single input at a time.
        sha256d64(out, in.data(), 1);
        benchmark::DoNotOptimize(out);
        in[0] ^= out[0];
    }
}

// OpenSSL has no low-level SHA-512/256; SHA-512 of 64 bytes through its context calls runs
// the same compression and padding.
void Sha512_256_64_OpenSSL(benchmark::State& state) {
    auto in = filled<64>();
    // The full SHA-512 digest is 64 bytes long, twice what SHA-512/256 keeps. The 64-byte input
    // and its padding fit in one 128-byte block, so one compression is enough.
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

// SHA-512/256 differs from SHA-512 in its starting values and in cutting the digest to 32 bytes.
// Neither adds a compression, so the comparison holds.
void Sha512_256_64_Ours(benchmark::State& state) {
    auto in = filled<64>();
    for (auto _ : state) {
        const Digest32 out = sha512_256_64(in.data());
        benchmark::DoNotOptimize(out);
        in[0] ^= out[0];
    }
}

void BlockSha256_OpenSSL(benchmark::State& state) {
    // Without the block the benchmark is marked as skipped and returns before its loop, so the
    // dereference below is reached only with data present.
    if (!block_bytes()) return state.SkipWithError(kNoBlock);
    const Bytes& in = *block_bytes();
    std::uint8_t out[32];
    for (auto _ : state) {
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Update(&c, in.data(), in.size());
        SHA256_Final(out, &c);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BlockMemcpy(benchmark::State& state) {
    if (!block_bytes()) return state.SkipWithError(kNoBlock);
    const Bytes& in = *block_bytes();
    // Allocated before the loop, so only the copying is timed.
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The decoded block is built and destroyed within each iteration, so the time covers allocating
// and freeing its transactions as well as parsing them.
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
    // A transaction id is the double SHA-256 of the serialization without witness data. This
    // version builds that serialization in memory for each transaction and then hashes it. One
    // iteration covers the whole block.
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
    // The ids are computed before the loop, so the measurement covers only the hashing of the tree
    // above them.
    const auto txids = block_txids(*block);
    for (auto _ : state) benchmark::DoNotOptimize(merkle_root(txids));
}

// Each benchmark is registered under its function's name before main starts. add_ratios and
// print_rates refer to these names as strings, so renaming a function means changing them too.
BENCHMARK(Sha256d80_OpenSSL);
BENCHMARK(Sha256d80_Ours);
BENCHMARK(HeaderHash_Ours);
BENCHMARK(Sha256d64_OpenSSL);
BENCHMARK(Sha256d64_Ours);
BENCHMARK(Sha512_256_64_OpenSSL);
BENCHMARK(Sha512_256_64_Ours);
BENCHMARK(BlockSha256_OpenSSL);
BENCHMARK(BlockMemcpy);
BENCHMARK(BlockDecode_Ours);
BENCHMARK(BlockTxids_SerializeThenHash);
BENCHMARK(BlockTxids_Ours);
BENCHMARK(BlockMerkleRoot_Ours);

// Each row holds the benchmark, its baseline and the label to print. HeaderHash_Ours shares the
// 80-byte baseline because a serialized header is 80 bytes long. BlockDecode_Ours appears twice,
// once against each of its two baselines.
void add_ratios(bench::PairedRatios& ratios) {
    constexpr const char* kWrapper = "time, target at most 1.1";
    const std::array<std::array<const char*, 3>, 7> pairs = {{
        {"Sha256d80_Ours", "Sha256d80_OpenSSL", kWrapper},
        {"HeaderHash_Ours", "Sha256d80_OpenSSL", kWrapper},
        {"Sha256d64_Ours", "Sha256d64_OpenSSL", kWrapper},
        {"Sha512_256_64_Ours", "Sha512_256_64_OpenSSL", kWrapper},
        {"BlockDecode_Ours", "BlockMemcpy", "time, target at most 10"},
        {"BlockDecode_Ours", "BlockSha256_OpenSSL", "time"},
        {"BlockTxids_Ours", "BlockTxids_SerializeThenHash", "time"},
    }};
    for (const auto& [ours, base, target] : pairs) ratios.ratio(std::string(ours) + " / " + base, ours, base, target);
    // The merkle root has no baseline to be divided by, so it is added without a ratio.
    ratios.also("BlockMerkleRoot_Ours");
}

void print_rates(const bench::PairedRatios& ratios) {
    // Bytes divided by seconds, in millions: a 1,000,000-byte block handled in 0.002 s gives 500
    // MB/s. A benchmark without a positive time gives 0 instead of a division by zero. The lambda
    // dereferences the block, so it may be called only after the check below.
    auto rate = [&](const char* name) {
        const double t = ratios.time(name);
        return t > 0 ? static_cast<double>(block_bytes()->size()) / t / 1e6 : 0.0;
    };
    if (block_bytes())
        std::cout << "block decoding: " << rate("BlockDecode_Ours") << " MB/s (SHA-256 of the same bytes: "
                  << rate("BlockSha256_OpenSSL") << " MB/s, memcpy: " << rate("BlockMemcpy") << " MB/s)\n";
}
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so whatever is left is a mistake on the
    // command line and ends the program before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tarvenix::bench::PairedRatios ratios;
    add_ratios(ratios);
    ratios.run();
    ratios.print();
    print_rates(ratios);
    benchmark::Shutdown();
    return 0;
}
