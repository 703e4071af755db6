/*
 * Checks a block's transactions against the consensus rules, given the coins they spend and
 * leaving the accumulator aside. validate_block_no_acc builds a BlockContext from the chain
 * parameters and hands it to verify_block_transactions, which walks the transactions in block
 * order. The walk takes spent coins out of the shared `spent` map and puts new outputs in, so the
 * map must hold the coins from earlier blocks beforehand. Script checks run inside the walk or are
 * collected for a parallel runner, with the same verdict. The BlockExt checks and
 * check_block_inputs need no coins, and validate_block_no_acc does not call them.
 */
#include "chain/pruned_utreexo/consensus.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_set>

#include "bitcoin/merkle.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "chain/pruned_utreexo/sigops.hpp"
#include "script/kernel.hpp"

namespace tarvenix::chain {

namespace {

using BK = BlockValidationErrors::Kind;
using bitcoin::Amount;

// A lock_time below this is a block height; 500000000 itself already counts as a time.
constexpr std::uint32_t kLocktimeThreshold = 500'000'000;
constexpr std::uint32_t kSequenceDisableFlag = 1u << 31;
constexpr std::uint32_t kSequenceTypeFlag = 1u << 22;
constexpr std::uint32_t kSequenceMask = 0xffff;
constexpr int kSequenceGranularity = 9;  // time locks count units of 512 seconds

BlockchainError tx_error(const bitcoin::Transaction& tx, BlockValidationErrors e) {
    return TransactionError{tx.txid(), std::move(e)};
}

bool money_range(Amount a) { return a >= 0 && a <= bitcoin::kMaxMoney; }

// Most transactions have a few inputs: comparing them pairwise needs no allocation; many
// are sorted once instead.
bool spends_an_outpoint_twice(std::span<const bitcoin::TxIn> inputs) {
    constexpr std::size_t kPairwiseUpTo = 16;
    if (inputs.size() <= kPairwiseUpTo) {
        for (std::size_t i = 0; i < inputs.size(); ++i)
            for (std::size_t j = i + 1; j < inputs.size(); ++j)
                if (inputs[i].prevout == inputs[j].prevout) return true;
        return false;
    }
    std::vector<bitcoin::OutPoint> sorted;
    sorted.reserve(inputs.size());
    for (const auto& in : inputs) sorted.push_back(in.prevout);
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Sum within the money range, or TooManyCoins.
Result<Amount, BlockchainError> add_money(Amount a, Amount b) {
    Amount sum = 0;
    // The builtin reports a wrapped addition, so an overflow cannot pass the range test as a small
    // amount.
    if (__builtin_add_overflow(a, b, &sum) || !money_range(sum)) return fail(BlockValidationErrors(BK::TooManyCoins));
    return sum;
}

// Tells whether the transaction may be in a block at this height. The comparison is strict: a
// lock_time of 500 lets it in from height 501 on. A lock not yet reached is still ignored when
// each input carries the final sequence.
bool is_final(const bitcoin::Transaction& tx, std::uint32_t height, std::uint32_t cutoff) {
    if (tx.lock_time == 0) return true;
    const std::uint32_t limit = tx.lock_time < kLocktimeThreshold ? height : cutoff;
    if (tx.lock_time < limit) return true;
    return std::all_of(tx.inputs.begin(), tx.inputs.end(),
                       [](const bitcoin::TxIn& in) { return in.sequence == bitcoin::TxIn::kFinalSequence; });
}

// BIP68: whether the coin is old enough for the input's relative lock.
Result<bool, BlockchainError> relative_lock_met(const BlockContext& ctx, const bitcoin::TxIn& in,
                                                const common::UtxoData& coin) {
    // The low 16 bits hold the lock's length, in blocks or 512-second units by the type flag. The
    // caller has already ruled out inputs with the disable flag.
    const std::uint32_t required = in.sequence & kSequenceMask;
    if ((in.sequence & kSequenceTypeFlag) == 0) {
        // The guard keeps the unsigned age from wrapping. A coin made at height 100 under a lock
        // of 10 can be spent from height 110; one made in this block has age 0.
        const std::uint32_t age = ctx.height > coin.creation_height ? ctx.height - coin.creation_height : 0;
        return age >= required;
    }
    std::uint32_t coin_time = coin.creation_time;
    // BIP68 counts time from the median time past of the block before the one that made the coin;
    // height 0 has no predecessor and is used itself. Without a lookup, the time stored with the
    // coin serves.
    if (ctx.mtp_at) {
        TVX_TRY(mtp, ctx.mtp_at(coin.creation_height > 0 ? coin.creation_height - 1 : 0));
        coin_time = mtp;
    }
    // The shift rounds down: under a lock of 2, an age of 1023 seconds gives 1 and fails, 1024
    // gives 2 and passes.
    const std::uint32_t age = ctx.cutoff_time > coin_time ? (ctx.cutoff_time - coin_time) >> kSequenceGranularity : 0;
    return age >= required;
}

}  // namespace

BlockValidationErrors to_validation_error(BlockExtError e) {
    switch (e) {
        case BlockExtError::MerkleRoot: return BK::BadMerkleRoot;
        case BlockExtError::WitnessCommitment: return BK::BadWitnessCommitment;
        case BlockExtError::Weight: return BK::BlockTooBig;
        case BlockExtError::Sigops: return BK::TooManySigops;
    }
    return BK::BadMerkleRoot;
}

Result<std::vector<bitcoin::uint256>, BlockExtError> BlockExt::check_commitments(const bitcoin::Block& block) {
    std::vector<bitcoin::uint256> txids = bitcoin::block_txids(block);
    bool mutated = false;
    // `mutated` has to fail the block even when the roots agree: the tree pairs an odd last hash
    // with itself, so the txid lists a, b, c and a, b, c, c share one root.
    if (bitcoin::merkle_root(txids, &mutated) != block.header.merkle_root || mutated)
        return fail(BlockExtError::MerkleRoot);

    // As Bitcoin Core: a commitment, when present, binds every witness; without one no
    // transaction may carry witness data.
    const auto commitment = bitcoin::find_witness_commitment(block);
    if (commitment) {
        const auto& coinbase = block.txdata.front();
        if (coinbase.inputs.empty()) return fail(BlockExtError::WitnessCommitment);
        const auto& witness = coinbase.inputs[0].witness;
        // BIP141 keeps a 32-byte reserved value as the single witness item of the coinbase input.
        // The length test must stay ahead of the fixed-size span, which would read past shorter
        // data.
        if (witness.size() != 1 || witness[0].size() != 32) return fail(BlockExtError::WitnessCommitment);
        const auto reserved = bitcoin::uint256::from_bytes(std::span<const std::uint8_t, 32>(witness[0].data(), 32));
        if (bitcoin::compute_witness_commitment(bitcoin::block_witness_merkle_root(block), reserved) != commitment->hash)
            return fail(BlockExtError::WitnessCommitment);
    } else if (std::any_of(block.txdata.begin(), block.txdata.end(),
                           [](const bitcoin::Transaction& tx) { return tx.has_witness(); })) {
        return fail(BlockExtError::WitnessCommitment);
    }
    return txids;
}

Result<std::vector<bitcoin::uint256>, BlockExtError> BlockExt::check_block_structure(const bitcoin::Block& block) {
    auto txids = check_commitments(block);
    if (!txids) return txids;
    if (block.weight() > kMaxBlockWeight) return fail(BlockExtError::Weight);
    std::uint64_t sigops = 0;
    // A legacy sigop costs 4. P2SH and witness sigops depend on the spent outputs, which are not
    // at hand, so the walk counts again with the coins against the same limit.
    for (const auto& tx : block.txdata) sigops += 4ull * legacy_sigop_count(tx);
    if (sigops > kMaxBlockSigopsCost) return fail(BlockExtError::Sigops);
    return txids;
}

// Tells whether the block itself accounts for a coin that was not found: one of these transactions
// has its txid, or more than one input spends it. The output index is not compared in the first
// case, so one past the end counts too.
bool BlockExt::is_invalid_missing_input(std::span<const bitcoin::Transaction> txs, const bitcoin::OutPoint& outpoint) {
    std::size_t spends = 0;
    for (const auto& tx : txs) {
        if (tx.txid() == outpoint.txid) return true;
        for (const auto& in : tx.inputs)
            if (in.prevout == outpoint && ++spends > 1) return true;
    }
    return false;
}

Amount Consensus::block_subsidy(std::uint32_t height, bool regtest_subsidy) {
    // Height 840000 gives 840000 / 210000 = 4 halvings, so 50 coins shifted right by 4, or 3.125
    // coins.
    const std::uint32_t halvings = height / (regtest_subsidy ? 150u : 210'000u);
    // Shifting a 64-bit amount by 64 or more is undefined, so this has to come before the shift.
    if (halvings >= 64) return 0;
    return (50 * bitcoin::kCoin) >> halvings;
}

Result<void, BlockchainError> Consensus::check_bip34(const bitcoin::Block& block, std::uint32_t height,
                                                     std::uint32_t bip34_height) {
    if (height < bip34_height) return {};
    const BlockchainError bad = BlockValidationErrors(BK::BadBip34);
    if (block.txdata.empty() || block.txdata[0].inputs.empty()) return fail(bad);
    // The height in its minimal script form (OP_1..OP_16 for small heights) opens the script.
    bitcoin::Script expected;
    // Height 227931 is 0x037a5b and becomes the bytes 03 5b 7a 03: a length, then the number with
    // its low byte first. Only this prefix is compared, so other data may follow it, and the size
    // test keeps the comparison inside the script.
    expected.push_int(height);
    const auto& sig = block.txdata[0].inputs[0].script_sig.bytes();
    if (sig.size() < expected.size() || !std::equal(expected.bytes().begin(), expected.bytes().end(), sig.begin()))
        return fail(bad);
    return {};
}

Result<void, BlockchainError> Consensus::verify_coinbase(const bitcoin::Transaction& coinbase) {
    if (coinbase.inputs.size() != 1)
        return fail(tx_error(coinbase, BlockValidationErrors::invalid_coinbase("Coinbase must have 1 input")));
    if (!coinbase.inputs[0].prevout.is_null())
        return fail(tx_error(coinbase, BlockValidationErrors::invalid_coinbase("Invalid Coinbase PrevOut")));
    const std::size_t size = coinbase.inputs[0].script_sig.size();
    if (size < 2 || size > 100)
        return fail(tx_error(coinbase, BlockValidationErrors::invalid_coinbase("Invalid ScriptSig size")));
    return {};
}

Result<Amount, BlockchainError> Consensus::total_out_value(const bitcoin::Transaction& tx) {
    Amount sum = 0;
    for (const auto& out : tx.outputs) {
        // A negative amount would let the other outputs exceed what the inputs bring.
        if (!money_range(out.value)) return fail(BlockValidationErrors(BK::TooManyCoins));
        TVX_TRY(next, add_money(sum, out.value));
        sum = next;
    }
    return sum;
}

// Not for the coinbase, whose null prevout would be refused. The output total is returned so that
// the walk can set it against the inputs without adding up again.
Result<Amount, BlockchainError> Consensus::check_transaction_context_free(const bitcoin::Transaction& tx) {
    if (tx.inputs.empty()) return fail(tx_error(tx, BK::EmptyInputs));
    if (tx.outputs.empty()) return fail(tx_error(tx, BK::EmptyOutputs));
    for (const auto& in : tx.inputs) {
        if (in.prevout.is_null()) return fail(tx_error(tx, BK::NullPrevOut));
        if (is_unspendable(in.script_sig)) return fail(tx_error(tx, BK::ScriptError));
    }
    if (spends_an_outpoint_twice(tx.inputs)) return fail(tx_error(tx, BK::DuplicateInput));
    return total_out_value(tx);
}

// Finds double spends across the block without any coin. A repeat inside one transaction already
// fails as DuplicateInput, so a refused insert means an earlier transaction took the outpoint; the
// walk reports that case as a coin not found too. Index 0, the coinbase, is skipped.
Result<void, BlockchainError> Consensus::check_block_inputs(std::span<const bitcoin::Transaction> txs) {
    std::unordered_set<bitcoin::OutPoint, bitcoin::OutPointHasher> spent;
    for (std::size_t i = 1; i < txs.size(); ++i) {
        if (auto ok = check_transaction_context_free(txs[i]); !ok) return fail(std::move(ok.error()));
        for (const auto& in : txs[i].inputs)
            if (!spent.insert(in.prevout).second)
                return fail(TransactionError{txs[i].txid(), BlockValidationErrors::utxo_not_found(in.prevout)});
    }
    return {};
}

Result<void, std::string> Consensus::verify_input_scripts(const bitcoin::Transaction& tx,
                                                          std::vector<bitcoin::TxOut> spent_outputs,
                                                          std::uint32_t flags) {
    if ((flags & ~script::kernel_flags::kAll) != 0) return fail(std::string("Invalid verification flags"));
    auto ok = script::verify_transaction(tx, std::move(spent_outputs), flags);
    if (!ok) return fail("Script verification error: " + ok.error().to_string());
    return {};
}

namespace {

// The scripts of one transaction, to be checked once the walk has gone past it.
struct ScriptJob {
    // Index into the block's transactions. The coinbase gets no job, so job 0 belongs to
    // transaction 1.
    std::size_t tx = 0;
    std::vector<bitcoin::TxOut> spent;
};

BlockchainError script_failure(const bitcoin::Transaction& tx, std::string text) {
    return TransactionError{tx.txid(), BlockValidationErrors::script_validation_error(std::move(text))};
}

// The walk over a block's transactions in order. With `deferred`, each transaction's script
// check is collected there instead of run: every failure the walk returns comes after those
// checks in block order.
Result<void, BlockchainError> walk_transactions(const BlockContext& ctx, common::SpentUtxos& spent,
                                                std::span<const bitcoin::Transaction> txs,
                                                std::vector<ScriptJob>* deferred) {
    if (txs.empty()) return fail(BlockValidationErrors(BK::EmptyBlock));
    const bool p2sh = (ctx.flags & script_flags::P2SH) != 0;
    const bool witness = (ctx.flags & script_flags::WITNESS) != 0;
    std::uint64_t sigops = 0;
    Amount fees = 0;
    std::vector<bitcoin::TxOut> spent_outputs;
    for (std::size_t t = 0; t < txs.size(); ++t) {
        const bitcoin::Transaction& tx = txs[t];
        if (!is_final(tx, ctx.height, ctx.cutoff_time)) return fail(BlockValidationErrors(BK::NonFinalTransaction));
        // The count needs the coins this transaction spends, so it must run before the loop below
        // takes them out of `spent`.
        sigops += transaction_sigop_cost(tx, spent, p2sh, witness);
        if (sigops > kMaxBlockSigopsCost) return fail(BlockValidationErrors(BK::TooManySigops));
        const bitcoin::uint256 txid = tx.txid();

        if (t == 0) {
            if (!tx.is_coinbase()) return fail(BlockValidationErrors(BK::FirstTxIsNotCoinbase));
            TVX_TRY_VOID(Consensus::verify_coinbase(tx));
        } else {
            TVX_TRY(out_sum, Consensus::check_transaction_context_free(tx));
            // The previous round may have moved this vector away, which leaves its content
            // unspecified; clear makes it empty again.
            spent_outputs.clear();
            spent_outputs.reserve(tx.inputs.size());
            Amount in_sum = 0;
            for (const auto& in : tx.inputs) {
                // extract removes the coin as it hands it over, so a second spend later in the
                // block finds nothing and fails as a missing coin.
                auto node = spent.extract(in.prevout);
                if (node.empty()) return fail(TransactionError{txid, BlockValidationErrors::utxo_not_found(in.prevout)});
                const common::UtxoData& coin = node.mapped();
                // A coinbase output from height 500 can be spent from height 600 on. Those of this
                // block's own coinbase carry ctx.height, so they are refused as immature.
                if (coin.is_coinbase && ctx.height < coin.creation_height + 100)
                    return fail(TransactionError{txid, BK::CoinbaseNotMatured});
                // The cast makes negative versions large: -1 becomes 4294967295, so relative locks
                // apply to it.
                if (static_cast<std::uint32_t>(tx.version) >= 2 && ctx.csv_active &&
                    (in.sequence & kSequenceDisableFlag) == 0) {
                    TVX_TRY(met, relative_lock_met(ctx, in, coin));
                    if (!met) return fail(TransactionError{txid, BK::BadRelativeLockTime});
                }
                if (is_unspendable(coin.txout.script_pubkey)) return fail(TransactionError{txid, BK::ScriptError});
                if (!money_range(coin.txout.value)) return fail(BlockValidationErrors(BK::TooManyCoins));
                TVX_TRY(next, add_money(in_sum, coin.txout.value));
                in_sum = next;
                spent_outputs.push_back(std::move(node.mapped().txout));
            }
            // This also keeps the fee, in_sum - out_sum, from going negative below.
            if (in_sum < out_sum) return fail(TransactionError{txid, BK::NotEnoughMoney});
            // Collecting does not look at ctx.verify_scripts, so a list may be passed only when
            // scripts are to be checked.
            if (deferred) {
                deferred->push_back(ScriptJob{t, std::move(spent_outputs)});
            } else if (ctx.verify_scripts) {
                auto ok = Consensus::verify_input_scripts(tx, std::move(spent_outputs), ctx.flags);
                if (!ok) return fail(script_failure(tx, std::move(ok.error())));
            }
            TVX_TRY(next_fees, add_money(fees, in_sum - out_sum));
            fees = next_fees;
        }
        // Added only after this transaction's inputs were taken, so a transaction can spend
        // outputs of earlier ones in the block but not its own or those of later ones.
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout)
            spent.insert_or_assign(bitcoin::OutPoint{txid, vout},
                                   common::UtxoData{tx.outputs[vout], t == 0, ctx.height, ctx.cutoff_time});
    }
    // The fees are complete only after the last transaction, so the coinbase amount is judged here
    // and not at index 0. Claiming less than subsidy plus fees is allowed.
    TVX_TRY(coinbase_out, Consensus::total_out_value(txs[0]));
    if (coinbase_out > ctx.subsidy + fees) return fail(BlockValidationErrors(BK::BadCoinbaseOutValue));
    return {};
}

// The collected checks on the runner; the failure is that of the first failing transaction
// in block order, as the walk would have met it.
Result<void, BlockchainError> run_script_jobs(const BlockContext& ctx, std::span<const bitcoin::Transaction> txs,
                                              std::vector<ScriptJob>& jobs) {
    // Each call writes only its own slot, so no lock is needed. This relies on the runner calling
    // each index once and returning after the last call has ended.
    std::vector<std::optional<std::string>> failures(jobs.size());
    // Jobs after a failing one cannot change the result: they are skipped.
    std::atomic<std::size_t> first_failure{jobs.size()};
    ctx.script_runner(jobs.size(), [&](std::size_t i) {
        // The mark only ever falls, so a stale value is too high and at worst costs a needless
        // check. Jobs below the mark still run, so the lowest failing one is not skipped.
        if (i > first_failure.load(std::memory_order_relaxed)) return;
        auto ok = Consensus::verify_input_scripts(txs[jobs[i].tx], std::move(jobs[i].spent), ctx.flags);
        if (ok) return;
        failures[i] = std::move(ok.error());
        std::size_t first = first_failure.load(std::memory_order_relaxed);
        // Lowers the mark to the smallest failing index: if job 7 fails and then job 3, it goes
        // from 7 to 3; in the other order it stays at 3. A failed exchange reloads `first`, which
        // ends the loop once another thread has set a lower index.
        while (i < first && !first_failure.compare_exchange_weak(first, i, std::memory_order_relaxed)) {
        }
    });
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (failures[i]) return fail(script_failure(txs[jobs[i].tx], std::move(*failures[i])));
    return {};
}

}  // namespace

// `spent` is changed even when the result is a failure, so a second attempt needs a fresh map.
Result<void, BlockchainError> Consensus::verify_block_transactions(const BlockContext& ctx, common::SpentUtxos& spent,
                                                                   std::span<const bitcoin::Transaction> txs) {
    // One script check needs no other thread.
    if (!ctx.verify_scripts || !ctx.script_runner || txs.size() < 3) return walk_transactions(ctx, spent, txs, nullptr);
    std::vector<ScriptJob> jobs;
    jobs.reserve(txs.size() - 1);
    auto walked = walk_transactions(ctx, spent, txs, &jobs);
    // The walk stopped after the scripts it collected: a failure among them comes first.
    TVX_TRY_VOID(run_script_jobs(ctx, txs, jobs));
    return walked;
}

Result<void, BlockchainError> Consensus::validate_block_no_acc(const ChainParams& params, const bitcoin::Block& block,
                                                               std::uint32_t height, common::SpentUtxos& spent,
                                                               bool verify_scripts, const MtpAtHeight& mtp_at,
                                                               const ParallelRunner& script_runner) {
    TVX_TRY_VOID(check_bip34(block, height, params.params.bip34_height));
    BlockContext ctx;
    ctx.height = height;
    ctx.subsidy = block_subsidy(height, params.regtest_subsidy);
    ctx.csv_active = height >= params.csv_activation_height;
    if (ctx.csv_active) {
        // From the CSV height on, time locks are measured against the median time past of the
        // previous block (BIP113), so mtp_at must be callable here. The built-in CSV heights are
        // at least 1, so height - 1 does not wrap with them.
        TVX_TRY(cutoff, mtp_at(height - 1));
        ctx.cutoff_time = cutoff;
    } else {
        ctx.cutoff_time = block.header.time;
    }
    ctx.flags = params.get_validation_flags(height, block.hash());
    ctx.verify_scripts = verify_scripts;
    ctx.mtp_at = mtp_at;
    ctx.script_runner = script_runner;
    return verify_block_transactions(ctx, spent, block.txdata);
}

}  // namespace tarvenix::chain
