// The wallet's two hot paths against the bare work they cannot avoid, timed in pairs:
// - block_process of a 2,000-transaction block against a wallet of 10,000 watched scripts, 20
//   of the block's outputs paying watched scripts, against the script hashes of the block's
//   outputs, their lookups in a hash set of the watched scripts and the 20 merkle proofs. The
//   store's one commit per block is timed apart and left out of the ratio (target: at most 3).
// - push_descriptor of a ranged descriptor over 1,000 indexes against 1,000 bare libsecp256k1
//   public-key tweaks (target: at most 2), with and without the store's commit.
#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <unordered_set>

#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "bitcoin/standard.hpp"
#include "chain/pruned_utreexo/merkle.hpp"
#include "common/common.hpp"
#include "support/paired_ratio.hpp"
#include "wallet_store/instrumented_store.hpp"
#include "watch_only/descriptor/derivation.hpp"
#include "watch_only/kv_database.hpp"
#include "watch_only/lib.hpp"

namespace {
using namespace tarvenix;
using namespace tarvenix::watch_only;

const std::string kXpub =
    "xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj";

// A wallet in a fresh directory whose descriptors start with `range` indexes.
struct Wallet {
    std::filesystem::path dir;
    // Borrowed: the object belongs to the cache, so this pointer must not be used once `cache` has
    // been reset.
    testing::InstrumentedStore* store = nullptr;
    std::unique_ptr<AddressCache> cache;

    explicit Wallet(std::uint32_t range) {
        // The random suffix keeps runs from sharing a directory, so each wallet starts with no
        // descriptors from another run.
        dir = std::filesystem::temp_directory_path() / ("tvx-wallet-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        auto db = KvDatabase::open(dir).value();
        Stats stats;
        // The index count has to be saved before the cache opens on this database: it decides how
        // many scripts the first push_descriptor derives, 10,000 or 1,000 here.
        stats.derivation_index = range;
        (void)db->save_stats(stats);
        auto timed = std::make_unique<testing::InstrumentedStore>(std::move(db));
        // Taken before the move below, after which `timed` is null.
        store = timed.get();
        cache = AddressCache::open(std::move(timed), std::make_unique<chain::ConsensusMerkle>()).value();
    }
    ~Wallet() {
        // The cache goes first so that the store is closed before its files are deleted. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        cache.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Twenty random bytes stand in for a key hash, so such an output practically never equals a
// watched script and counts as a miss in both sides of the pair.
bitcoin::Script random_p2wpkh(std::mt19937_64& rng) {
    bitcoin::Hash160 h;
    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
    return bitcoin::pay_to_witness_pubkey_hash(h);
}

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::size_t kTransactions = 2000;
// kTransactions / kMatches is the spacing of the paying transactions, so kMatches must not exceed
// kTransactions.
constexpr std::size_t kMatches = 20;
constexpr std::uint32_t kWatched = 10'000;

// Both benchmarks time their pairs by hand, to take the store's commits out of our side.
bench::PairedRatios ratios;
// Sums while BM_BlockProcess runs, turned into per-block means at its end and printed by main.
// They stay 0 if a filter leaves that benchmark out.
double block_commit_seconds = 0;
double block_commits_per_block = 0;

void BM_BlockProcess(benchmark::State& state) {
    Wallet wallet(kWatched);
    const auto watched_scripts = wallet.cache->push_descriptor("wpkh(" + kXpub + "/0/*)").value();
    // Filled with the same hash the baseline looks up, before any timing, so building the set
    // costs neither side.
    std::unordered_set<ScriptHash, ScriptHashHasher> watched;
    for (const auto& s : watched_scripts) watched.insert(common::get_spk_hash(s));

    // The fixed seed gives the same block in every run.
    std::mt19937_64 rng(7);
    bitcoin::Block block;
    for (std::size_t i = 0; i < kTransactions; ++i) {
        bitcoin::Transaction tx;
        bitcoin::uint256 prev;
        // Random previous txids make the transactions, and so their txids, differ from one
        // another.
        for (auto& b : prev.bytes) b = static_cast<std::uint8_t>(rng());
        tx.inputs.push_back({{prev, 0}, {}, 0xffffffff, {Bytes(72, 1), Bytes(33, 2)}});
        tx.outputs.push_back({1000, random_p2wpkh(rng)});
        tx.outputs.push_back({2000, random_p2wpkh(rng)});
        block.txdata.push_back(std::move(tx));
    }
    const chain::ConsensusMerkle merkle;
    std::uint32_t height = 1;
    std::size_t next_script = 0;
    for (auto _ : state) {
        // New paying transactions each round, to scripts away from the end of the range.
        for (std::size_t j = 0; j < kMatches; ++j) {
            // With a spacing of 100 the payments land at positions 1, 101, up to 1901. Only output
            // 0 is redirected; output 1 keeps its random script.
            auto& tx = block.txdata[j * (kTransactions / kMatches) + 1];
            tx.lock_time = height;
            // Round 0 pays scripts 0 to 19, round 1 pays 20 to 39. The index wraps at 9,900, which
            // 200 rounds of 20 (4,000 scripts) do not reach.
            tx.outputs[0].script_pubkey = watched_scripts[next_script++ % (kWatched - 100)];
        }
        const int count_before = wallet.store->writes;
        ratios.pair(
            "block_process",
            [&] {
                // write_seconds only grows, so the commit time of this block is the difference
                // around the call.
                const double commits_before = wallet.store->write_seconds;
                const double total = seconds([&] {
                    auto r = wallet.cache->block_process(block, height);
                    // Requiring exactly 20 received outputs makes sure the timed call did the
                    // matching work that the baseline is compared with.
                    if (!r || r->received.size() != kMatches) state.SkipWithError("block_process failed");
                });
                const double commit = wallet.store->write_seconds - commits_before;
                block_commit_seconds += commit;
                return total - commit;
            },
            "bare block work",
            [&] {
                return seconds([&] {
                    std::vector<bitcoin::uint256> txids;
                    for (std::size_t p = 0; p < block.txdata.size(); ++p) {
                        for (const auto& out : block.txdata[p].outputs) {
                            if (watched.count(common::get_spk_hash(out.script_pubkey)) == 0) continue;
                            // All 2,000 txids are hashed once, at the first match, and shared by
                            // the 20 proofs. Hashing them per match would inflate the baseline and
                            // flatter the ratio.
                            if (txids.empty()) txids = bitcoin::block_txids(block);
                            auto proof = MerkleProof::from_txids(txids, p, merkle);
                            benchmark::DoNotOptimize(proof);
                        }
                    }
                });
            });
        block_commits_per_block += wallet.store->writes - count_before;
        ++height;
    }
    block_commit_seconds /= static_cast<double>(state.iterations());
    block_commits_per_block /= static_cast<double>(state.iterations());
    state.counters["commit_ms"] = block_commit_seconds * 1e3;
}
// A fixed count makes the library call the function once instead of repeatedly while it searches
// for a count, which matters because the globals above accumulate across calls. The library's own
// time column covers both sides of the pair; the ratios come from the hand-timed seconds.
BENCHMARK(BM_BlockProcess)->Iterations(200)->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kRange = 1000;

void BM_PushDescriptor(benchmark::State& state) {
    Wallet wallet(kRange);
    const secp256k1_context* ctx = bitcoin::secp_context();
    const auto base_key = bitcoin::ExtendedPubKey::parse(kXpub).value();
    // Parsed once outside the loop, so the baseline pays for the tweaks alone and not for decoding
    // the key.
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(ctx, &point, base_key.public_key.data(), base_key.public_key.size())) {
        state.SkipWithError("bad key");
        return;
    }
    std::vector<bitcoin::Digest32> tweaks(kRange);
    for (std::uint32_t i = 0; i < kRange; ++i) {
        // The index in big-endian order, for example 258 becomes 00 00 01 02. Hashing it gives a
        // distinct 32-byte tweak per index, prepared before the clock starts.
        const std::array<std::uint8_t, 4> index{static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        tweaks[i] = bitcoin::sha256(index);
    }
    std::uint32_t chain = 0;
    for (auto _ : state) {
        const std::string descriptor = "wpkh(" + kXpub + "/" + std::to_string(chain) + "/*)";
        ratios.pair(
            "push_descriptor",
            [&] {
                const double commits_before = wallet.store->write_seconds;
                const double total = seconds([&] {
                    auto r = wallet.cache->push_descriptor(descriptor);
                    if (!r || r->size() != kRange) state.SkipWithError("push_descriptor failed");
                });
                // The same call feeds two series: the full time is recorded here and the time
                // without the commit is returned to the pair.
                ratios.record("push_descriptor with its commit", total);
                return total - (wallet.store->write_seconds - commits_before);
            },
            "tweaks",
            [&] {
                return seconds([&] {
                    for (const auto& t : tweaks) {
                        // The tweak changes the key in place, so each one starts from a fresh copy
                        // of the base point; otherwise the tweaks would add up.
                        secp256k1_pubkey p = point;
                        benchmark::DoNotOptimize(secp256k1_ec_pubkey_tweak_add(ctx, &p, t.data()));
                    }
                });
            });
        ++chain;
    }
    // One push derives kRange scripts, so a push of 0.02 s would give 50,000 per second.
    state.counters["derivations_per_s"] = kRange / ratios.time("push_descriptor");
}
BENCHMARK(BM_PushDescriptor)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the library's own flags out of argv; whatever is left is reported as
    // unrecognized and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The second and third arguments must match the names given to pair() and record() letter for
    // letter.
    ratios.ratio("block_process without the commit / bare block work", "block_process", "bare block work",
                 "target at most 3");
    ratios.ratio("push_descriptor of 1,000 indexes without the commit / 1,000 tweaks", "push_descriptor", "tweaks",
                 "target at most 2");
    ratios.ratio("push_descriptor with its commit / 1,000 tweaks", "push_descriptor with its commit", "tweaks", "time");
    benchmark::RunSpecifiedBenchmarks();
    ratios.print();
    std::cout << "  block_process commit: " << block_commit_seconds * 1e3 << " ms per block, "
              << block_commits_per_block << " commits per block\n";
    std::cout << "  derivations per second (without the commit): " << kRange / ratios.time("push_descriptor") << "\n";
    benchmark::Shutdown();
    return 0;
}
