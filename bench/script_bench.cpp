// Script verification of generated blocks (2,000 P2WPKH inputs; 2,000 taproot key-path
// inputs), each against the bare libsecp256k1 verify calls on the same signatures in the same
// run: through the kernel-shaped API (decoding each transaction's bytes, building its
// precomputed data once, every per-input check; target at most 1.25x), and through the entry
// the chain uses, which takes the transactions already decoded.
#include <benchmark/benchmark.h>

#include "script/kernel.hpp"
#include "signing.hpp"
#include "support/paired_ratio.hpp"

namespace {
using namespace tarvenix;
using namespace tarvenix::script;
using namespace tarvenix::script::testing;

// 200 transactions of 10 inputs give 2,000 signatures for each pass over a block. Ten inputs share
// one decode and one precomputation, so a smaller kInputsPerTx would make those costs weigh more
// in the ratios.
constexpr std::size_t kTxs = 200;
constexpr std::size_t kInputsPerTx = 10;

// One transaction in the two forms the benchmarks feed in: `raw` with `spent` for verify_block,
// `decoded` with `spent_outputs` for verify_decoded_block. Entry i of either list of spent outputs
// belongs to input i.
struct BlockTx {
    Bytes raw;
    std::vector<TransactionOutput> spent;
    bitcoin::Transaction decoded;
    std::vector<bitcoin::TxOut> spent_outputs;
};

// Everything the bare baseline needs: parsed keys and signatures and the signed hashes.
struct EcdsaCheck {
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey key;
    bitcoin::uint256 hash;
};
// The signature stays as bytes because secp256k1_schnorrsig_verify takes it serialised, while the
// ECDSA call needs a parsed one.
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

BlockTx to_block_tx(const SignedSpend& s) {
    return BlockTx{s.tx.serialize(), kernel_outputs(s.spent), s.tx, s.spent};
}

// Built and signed on the first call, then kept for the life of the process, so the P2WPKH
// benchmarks share the same signatures. The call is made before the timed loop, which keeps
// signing out of the measurement.
const P2wpkhBlock& p2wpkh_block() {
    static const P2wpkhBlock block = [] {
        const secp256k1_context* ctx = bitcoin::secp_context();
        P2wpkhBlock b;
        for (std::size_t t = 0; t < kTxs; ++t) {
            const auto s = signed_p2wpkh_spend(kInputsPerTx, static_cast<std::uint32_t>(t + 1),
                                               static_cast<std::uint32_t>(t * kInputsPerTx));
            for (std::size_t i = 0; i < kInputsPerTx; ++i) {
                const Bytes& der = s.tx.inputs[i].witness[0];
                EcdsaCheck c{{}, s.ecdsa_keys[i].pubkey, s.hashes[i]};
                // The last byte of the witness element is the signature hash type, not part of the
                // DER encoding, hence size() - 1. The result can be dropped: a signature that
                // fails to parse is left in a state that never verifies, which run_verified's
                // first check would report.
                secp256k1_ecdsa_signature_parse_der(ctx, &c.sig, der.data(), der.size() - 1);
                b.checks.push_back(c);
            }
            b.txs.push_back(to_block_tx(s));
        }
        return b;
    }();
    return block;
}

const TaprootBlock& taproot_block() {
    static const TaprootBlock block = [] {
        TaprootBlock b;
        for (std::size_t t = 0; t < kTxs; ++t) {
            // These arguments run over 100,000 to 100,199 and 50,000 to 51,990, clear of the 1 to
            // 200 and 0 to 1,990 that p2wpkh_block passes.
            const auto s = signed_taproot_spend(kInputsPerTx, static_cast<std::uint32_t>(100'000 + t),
                                                static_cast<std::uint32_t>(50'000 + t * kInputsPerTx));
            for (std::size_t i = 0; i < kInputsPerTx; ++i)
                b.checks.push_back(SchnorrCheck{s.tx.inputs[i].witness[0], s.taproot_keys[i].output, s.hashes[i]});
            b.txs.push_back(to_block_tx(s));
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
        // Made once per transaction and lent by pointer to each input's check, so hashes common to
        // the inputs are not recomputed ten times. It takes all the spent outputs because a
        // taproot signature hash can commit to every one of them.
        auto pre = PrecomputedTransactionData::create(*tx, btx.spent);
        if (!pre) return false;
        // `&=` does not short-circuit, so a failed input does not spare the work on those after
        // it.
        for (std::size_t i = 0; i < tx->count_inputs(); ++i)
            all &= verify_script(btx.spent[i].script_pubkey(), btx.spent[i].amount(), *tx, &*pre, i,
                                 kernel_flags::kAll)
                       .has_value();
    }
    return all;
}

// What the chain state does with transactions it has already decoded.
bool verify_decoded_block(const std::vector<BlockTx>& txs) {
    bool all = true;
    // No decoding happens here, so the gap between this time and verify_block's includes the cost
    // of reading the bytes.
    for (const auto& btx : txs) all &= verify_transaction(btx.decoded, btx.spent_outputs, kernel_flags::kAll).has_value();
    return all;
}

bool bare_ecdsa_verify(const P2wpkhBlock& block) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    int all = 1;
    // The library returns 1 or 0, so the AND stays 1 only if every signature verifies.
    for (const auto& c : block.checks) all &= secp256k1_ecdsa_verify(ctx, &c.sig, c.hash.data(), &c.key);
    return all == 1;
}

bool bare_schnorr_verify(const TaprootBlock& block) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    int all = 1;
    // 32 is the message length in bytes, that of the signature hash.
    for (const auto& c : block.checks) all &= secp256k1_schnorrsig_verify(ctx, c.sig.data(), c.hash.data(), 32, &c.key);
    return all == 1;
}

// Times `verify` on `block` after checking once that every signature in it verifies, so
// that neither side of a ratio is a run of quick rejections.
template <class Block, class Verify>
void run_verified(benchmark::State& state, const Block& block, Verify verify) {
    // Once an error is set, the loop below runs no iterations, so a bad block yields an error
    // rather than a time.
    if (!verify(block)) state.SkipWithError("a generated signature did not verify");
    // DoNotOptimize keeps the compiler from discarding a result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(verify(block));
}

void P2wpkhBlock_Verify(benchmark::State& state) {
    run_verified(state, p2wpkh_block(), [](const P2wpkhBlock& b) { return verify_block(b.txs); });
}
void P2wpkhBlock_VerifyDecoded(benchmark::State& state) {
    run_verified(state, p2wpkh_block(), [](const P2wpkhBlock& b) { return verify_decoded_block(b.txs); });
}
void P2wpkhBlock_BareEcdsaVerify(benchmark::State& state) { run_verified(state, p2wpkh_block(), bare_ecdsa_verify); }
void TaprootBlock_Verify(benchmark::State& state) {
    run_verified(state, taproot_block(), [](const TaprootBlock& b) { return verify_block(b.txs); });
}
void TaprootBlock_VerifyDecoded(benchmark::State& state) {
    run_verified(state, taproot_block(), [](const TaprootBlock& b) { return verify_decoded_block(b.txs); });
}
void TaprootBlock_BareSchnorrVerify(benchmark::State& state) {
    run_verified(state, taproot_block(), bare_schnorr_verify);
}

// Registration happens before main runs, under the function's name. The ratios in main refer to
// these names as strings, so a renamed function needs its string changed too.
BENCHMARK(P2wpkhBlock_BareEcdsaVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(P2wpkhBlock_Verify)->Unit(benchmark::kMillisecond);
BENCHMARK(P2wpkhBlock_VerifyDecoded)->Unit(benchmark::kMillisecond);
BENCHMARK(TaprootBlock_BareSchnorrVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(TaprootBlock_Verify)->Unit(benchmark::kMillisecond);
BENCHMARK(TaprootBlock_VerifyDecoded)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Must follow Initialize, which removes the flags it knows from argv; whatever remains is an
    // error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tarvenix::bench::PairedRatios ratios;
    // The measured benchmark comes first and its baseline second. At the target of 1.25, a bare
    // pass of 100 ms would allow 125 ms here.
    ratios.ratio("p2wpkh block from bytes / bare ECDSA", "P2wpkhBlock_Verify", "P2wpkhBlock_BareEcdsaVerify",
                 "target at most 1.25");
    ratios.ratio("p2wpkh block decoded / bare ECDSA", "P2wpkhBlock_VerifyDecoded", "P2wpkhBlock_BareEcdsaVerify",
                 "target at most 1.25");
    ratios.ratio("taproot block from bytes / bare Schnorr", "TaprootBlock_Verify", "TaprootBlock_BareSchnorrVerify",
                 "target at most 1.25");
    ratios.ratio("taproot block decoded / bare Schnorr", "TaprootBlock_VerifyDecoded",
                 "TaprootBlock_BareSchnorrVerify", "target at most 1.25");
    ratios.run();
    ratios.print();
    benchmark::Shutdown();
    return 0;
}
