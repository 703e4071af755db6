// The SwiftSync check and fold of one block against the bare hashing it cannot avoid for that
// block, in the same run: the transaction ids, the SipHash words of every spent outpoint and
// of every output the hints call spent, and the SHA-512/256 leaf hash of every output they
// keep. The block is mainnet block 413,567 with every other position
// hinted, and once more with every position hinted and with none. Target: at most 1.5x.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/vectors.hpp"
#include "bitcoin/block.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "chain/pruned_utreexo/swift_sync_agg.hpp"
#include "support/paired_ratio.hpp"
#include "wire/p2p_wire/node/swift_sync_ctx.hpp"

namespace {
using namespace tarvenix;

constexpr std::uint32_t kHeight = 413'567;
// Both sides hash with these same keys, so their SipHash work is the same for each outpoint.
constexpr chain::SipHashKeys kKeys{1, 2, 3, 4};

// Read and decoded once, on the first call; a failure is kept as well, so later calls return null
// without trying again.
const bitcoin::Block* mainnet_block() {
    static const std::optional<bitcoin::Block> block = []() -> std::optional<bitcoin::Block> {
        auto raw = tarvenix::testing::read_vector_file("block413567.raw");
        if (!raw) return std::nullopt;
        auto b = bitcoin::decode_block(Bytes(raw->begin(), raw->end()));
        if (!b) return std::nullopt;
        return *b;
    }();
    return block ? &*block : nullptr;
}

// The order matters: `hinted` uses the value as an index into its lists.
enum class Density { Half, All, None };

// The positions of the block's outputs that are hinted at a density.
const std::vector<std::uint32_t>& hinted(Density density) {
    // Dereferences the block unchecked, so callers must have found `mainnet_block()` non-null
    // before they ask for a list.
    static const auto make = [](Density d) {
        std::vector<std::uint32_t> out;
        std::uint32_t position = 0;
        for (const auto& tx : mainnet_block()->txdata)
            for (const auto& o : tx.outputs) {
                // An unspendable output takes no position. With outputs spendable, unspendable,
                // spendable, the positions are 0 and 1, and Half keeps only 0.
                if (chain::is_unspendable(o.script_pubkey)) continue;
                if (d == Density::All || (d == Density::Half && position % 2 == 0)) out.push_back(position);
                ++position;
            }
        return out;
    };
    // The first call builds all three lists, and callers make it ahead of their timed loop.
    static const std::vector<std::uint32_t> lists[] = {make(Density::Half), make(Density::All), make(Density::None)};
    return lists[static_cast<int>(density)];
}

// Times the node's own block check. Parameters, block hash and hints are prepared before the loop,
// so only the check itself is measured.
template <Density D>
void Check(benchmark::State& state) {
    const bitcoin::Block* block = mainnet_block();
    if (!block) return state.SkipWithError("block413567.raw not found (set TARVENIX_VECTORS_DIR)");
    const auto params = chain::ChainParams::from(bitcoin::Network::Bitcoin);
    const auto hash = block->hash();
    const auto& positions = hinted(D);
    for (auto _ : state) {
        auto checked = wire::node::check_swiftsync_block(*block, params, kKeys, kHeight, positions, hash);
        // A failing block ends the benchmark with an error, which leaves its ratio unmeasured
        // instead of timing a check that stopped early.
        if (!checked) return state.SkipWithError(("the block fails: " + checked.error().debug()).c_str());
        benchmark::DoNotOptimize(checked->aggregate);
    }
}

// The baseline: the same hashes made directly, without the validation around them.
template <Density D>
void BareHashing(benchmark::State& state) {
    const bitcoin::Block* block = mainnet_block();
    if (!block) return state.SkipWithError("block413567.raw not found (set TARVENIX_VECTORS_DIR)");
    const auto hash = block->hash();
    const auto& positions = hinted(D);
    std::vector<bitcoin::uint256> txids;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later iterations do not allocate for the ids again.
        txids.clear();
        for (const auto& tx : block->txdata) txids.push_back(tx.txid());
        chain::SwiftSyncAgg agg;
        std::vector<accumulator::BitcoinNodeHash> leaves;
        auto next_hint = positions.begin();
        std::uint32_t position = 0;
        for (std::size_t t = 0; t < block->txdata.size(); ++t) {
            const auto& tx = block->txdata[t];
            // The coinbase spends no earlier output, so its input is not hashed.
            if (t > 0)
                for (const auto& in : tx.inputs) agg.remove(chain::SwiftSyncAgg::hash_outpoint(kKeys, in.prevout));
            for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) {
                if (chain::is_unspendable(tx.outputs[v].script_pubkey)) continue;
                // The hints ascend, so one forward pass matches them. With hints 0 and 2, output 0
                // becomes a leaf, output 1 goes to the aggregate and output 2 becomes a leaf.
                // After the last hint `position` stops advancing, which is harmless as nothing
                // compares it any more.
                if (next_hint != positions.end() && *next_hint == position++) {
                    ++next_hint;
                    leaves.emplace_back(chain::get_leaf_hashes(txids[t], t == 0, v, tx.outputs[v], kHeight, hash));
                } else {
                    agg.add(chain::SwiftSyncAgg::hash_outpoint(kKeys, {txids[t], v}));
                }
            }
        }
        // Keeps the compiler from dropping hashes whose results are otherwise unused.
        benchmark::DoNotOptimize(agg);
        benchmark::DoNotOptimize(leaves);
    }
}

// These names must equal the strings given to `ratio` in `main`, which select the benchmarks and
// look up their times.
BENCHMARK(Check<Density::Half>)->Name("CheckHalfHinted")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareHashing<Density::Half>)->Name("BareHashingHalfHinted")->Unit(benchmark::kMicrosecond);
BENCHMARK(Check<Density::All>)->Name("CheckAllHinted")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareHashing<Density::All>)->Name("BareHashingAllHinted")->Unit(benchmark::kMicrosecond);
BENCHMARK(Check<Density::None>)->Name("CheckNoneHinted")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareHashing<Density::None>)->Name("BareHashingNoneHinted")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::PairedRatios ratios;
    // Subject time over baseline time: 300 us against 200 us gives 1.5. The target is only
    // printed, not compared.
    ratios.ratio("check and fold / bare hashing, half hinted", "CheckHalfHinted", "BareHashingHalfHinted", "target <= 1.5");
    ratios.ratio("check and fold / bare hashing, all hinted", "CheckAllHinted", "BareHashingAllHinted", "target <= 1.5");
    ratios.ratio("check and fold / bare hashing, none hinted", "CheckNoneHinted", "BareHashingNoneHinted", "target <= 1.5");
    // By default 11 repetitions of the six benchmarks, each baseline just before its subject.
    ratios.run();
    ratios.print();
    return 0;
}
