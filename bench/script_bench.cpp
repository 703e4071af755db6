// Script verification of generated blocks (2,000 P2WPKH inputs; 2,000 taproot key-path
// inputs) through the kernel-shaped API, each against the bare libsecp256k1 verify calls on
// the same signatures in the same run. The verify side includes decoding each transaction,
// building its precomputed data once, and every per-input check; the target is at most 1.25x.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>

#include "script/kernel.hpp"
#include "signing.hpp"

namespace {
using namespace tarvenix;
using namespace tarvenix::script;
using namespace tarvenix::script::testing;

constexpr std::size_t kTxs = 200;
constexpr std::size_t kInputsPerTx = 10;

struct BlockTx {
    Bytes raw;
    std::vector<TransactionOutput> spent;
};

// Everything the bare baseline needs: parsed keys and signatures and the signed hashes.
struct EcdsaCheck {
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey key;
    bitcoin::uint256 hash;
};
struct SchnorrCheck {
    Bytes sig;
    secp256k1_xonly_pubkey key;
    bitcoin::uint256 hash;
};

struct P2wpkhBlock {
    std::vector<BlockTx> txs;
    std::vector<EcdsaCheck> checks;
};
struct TaprootBlock {
    std::vector<BlockTx> txs;
    std::vector<SchnorrCheck> checks;
};

std::vector<TransactionOutput> kernel_outputs(const std::vector<bitcoin::TxOut>& outs) {
    std::vector<TransactionOutput> r;
    for (const auto& o : outs) r.emplace_back(ScriptPubkey::from_bytes(o.script_pubkey.span()), o.value);
    return r;
}

const P2wpkhBlock& p2wpkh_block() {
    static const P2wpkhBlock block = [] {
        P2wpkhBlock b;
        for (std::size_t t = 0; t < kTxs; ++t) {
            bitcoin::Transaction tx = unsigned_spend(kInputsPerTx, static_cast<std::uint32_t>(t + 1));
            std::vector<EcdsaKey> keys;
            std::vector<bitcoin::TxOut> spent;
            for (std::size_t i = 0; i < kInputsPerTx; ++i) {
                keys.push_back(make_ecdsa_key(static_cast<std::uint32_t>(t * kInputsPerTx + i)));
                spent.push_back(bitcoin::TxOut{static_cast<bitcoin::Amount>(100'000 + i),
                                               bitcoin::Script(p2wpkh_script(keys.back().compressed))});
                tx.inputs[i].witness = {Bytes(72), keys.back().compressed};
            }
            const PrecomputedData data(tx, spent);
            for (std::size_t i = 0; i < kInputsPerTx; ++i) {
                const auto hash = segwit_v0_signature_hash(p2wpkh_script_code(keys[i].compressed), tx, i,
                                                           kSighashAll, spent[i].value, &data);
                const auto sig = ecdsa_sign(keys[i], hash);
                Bytes der = ecdsa_der(sig);
                der.push_back(kSighashAll);
                tx.inputs[i].witness[0] = der;
                b.checks.push_back(EcdsaCheck{sig, keys[i].pubkey, hash});
            }
            b.txs.push_back(BlockTx{tx.serialize(), kernel_outputs(spent)});
        }
        return b;
    }();
    return block;
}

const TaprootBlock& taproot_block() {
    static const TaprootBlock block = [] {
        TaprootBlock b;
        for (std::size_t t = 0; t < kTxs; ++t) {
            bitcoin::Transaction tx = unsigned_spend(kInputsPerTx, static_cast<std::uint32_t>(100'000 + t));
            std::vector<TaprootKey> keys;
            std::vector<bitcoin::TxOut> spent;
            for (std::size_t i = 0; i < kInputsPerTx; ++i) {
                keys.push_back(make_taproot_key(static_cast<std::uint32_t>(50'000 + t * kInputsPerTx + i)));
                spent.push_back(bitcoin::TxOut{static_cast<bitcoin::Amount>(200'000 + i),
                                               bitcoin::Script(p2tr_script(keys.back().output_key))});
                tx.inputs[i].witness = {Bytes(64)};
            }
            const PrecomputedData data(tx, spent);
            for (std::size_t i = 0; i < kInputsPerTx; ++i) {
                ExecutionData exec;
                const auto hash = *taproot_signature_hash(exec, tx, i, kSighashDefault, SigVersion::Taproot, data);
                tx.inputs[i].witness[0] = schnorr_sign(keys[i], hash);
                b.checks.push_back(SchnorrCheck{tx.inputs[i].witness[0], keys[i].output, hash});
            }
            b.txs.push_back(BlockTx{tx.serialize(), kernel_outputs(spent)});
        }
        return b;
    }();
    return block;
}

// What the chain state does per transaction: decode, precompute once, verify each input.
bool verify_block(const std::vector<BlockTx>& txs) {
    bool all = true;
    for (const auto& btx : txs) {
        auto tx = KernelTransaction::from_bytes(btx.raw);
        if (!tx) return false;
        auto pre = PrecomputedTransactionData::create(*tx, btx.spent);
        if (!pre) return false;
        for (std::size_t i = 0; i < tx->count_inputs(); ++i)
            all &= verify_script(btx.spent[i].script_pubkey(), btx.spent[i].amount(), *tx, &*pre, i,
                                 kernel_flags::kAll)
                       .has_value();
    }
    return all;
}

void P2wpkhBlock_Verify(benchmark::State& state) {
    const auto& block = p2wpkh_block();
    if (!verify_block(block.txs)) state.SkipWithError("a generated input did not verify");
    for (auto _ : state) benchmark::DoNotOptimize(verify_block(block.txs));
}

void P2wpkhBlock_BareEcdsaVerify(benchmark::State& state) {
    const auto& block = p2wpkh_block();
    const secp256k1_context* ctx = bitcoin::secp_context();
    for (auto _ : state) {
        int all = 1;
        for (const auto& c : block.checks) all &= secp256k1_ecdsa_verify(ctx, &c.sig, c.hash.data(), &c.key);
        benchmark::DoNotOptimize(all);
    }
}

void TaprootBlock_Verify(benchmark::State& state) {
    const auto& block = taproot_block();
    if (!verify_block(block.txs)) state.SkipWithError("a generated input did not verify");
    for (auto _ : state) benchmark::DoNotOptimize(verify_block(block.txs));
}

void TaprootBlock_BareSchnorrVerify(benchmark::State& state) {
    const auto& block = taproot_block();
    const secp256k1_context* ctx = bitcoin::secp_context();
    for (auto _ : state) {
        int all = 1;
        for (const auto& c : block.checks)
            all &= secp256k1_schnorrsig_verify(ctx, c.sig.data(), c.hash.data(), 32, &c.key);
        benchmark::DoNotOptimize(all);
    }
}

BENCHMARK(P2wpkhBlock_BareEcdsaVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(P2wpkhBlock_Verify)->Unit(benchmark::kMillisecond);
BENCHMARK(TaprootBlock_BareSchnorrVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(TaprootBlock_Verify)->Unit(benchmark::kMillisecond);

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
            {"P2wpkhBlock_Verify", "P2wpkhBlock_BareEcdsaVerify"},
            {"TaprootBlock_Verify", "TaprootBlock_BareSchnorrVerify"},
        };
        std::cout << "\nratio (time of ours / time of baseline, target <= 1.25):\n";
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
