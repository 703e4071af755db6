// The block and transaction rules applied when a block is connected, apart from the
// accumulator and the header rules: block structure, coinbase, amounts, lock times,
// signature-operation cost, and script verification through the kernel interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/transaction.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "common/spsc.hpp"

namespace tarvenix::chain {

// Why a block's structure is wrong; each maps onto one BlockValidationErrors kind.
enum class BlockExtError : std::uint8_t { MerkleRoot, WitnessCommitment, Weight, Sigops };

BlockValidationErrors to_validation_error(BlockExtError e);

inline constexpr std::size_t kMaxBlockWeight = 4'000'000;
inline constexpr std::uint64_t kMaxBlockSigopsCost = 80'000;

struct BlockExt {
    // The transaction ids in block order when the merkle root (with no duplicated subtree,
    // CVE-2012-2459), the witness commitment, the weight and the legacy signature operations
    // are right. A merkle or commitment failure is the sender's fault: another copy of the
    // block with the same header may be valid.
    static Result<std::vector<bitcoin::uint256>, BlockExtError> check_block_structure(const bitcoin::Block& block);

    // Merkle root and witness commitment alone: the part that ties the transactions to the header.
    static Result<std::vector<bitcoin::uint256>, BlockExtError> check_commitments(const bitcoin::Block& block);

    // Whether a spent output missing from a proof makes the block invalid: the outpoint's
    // transaction is in the block, or the outpoint is spent twice.
    static bool is_invalid_missing_input(std::span<const bitcoin::Transaction> txs, const bitcoin::OutPoint& outpoint);
};

// Runs job(i) for every i below `count` and returns once all have run, on the calling thread
// and on others besides; the jobs of one call run at once and in any order. The chain has no
// threads of its own: whoever drives it may hand it one of these.
using ParallelRunner = std::function<void(std::size_t count, const std::function<void(std::size_t)>& job)>;

// Median time past of the main-chain block at a height, for the BIP68 age of time locks.
using MtpAtHeight = std::function<Result<std::uint32_t, BlockchainError>(std::uint32_t)>;

// What verify_block_transactions needs to know about the block besides its transactions.
struct BlockContext {
    std::uint32_t height = 0;
    bool csv_active = false;
    std::uint32_t cutoff_time = 0;  // lock-time cutoff: the parent's median time past under CSV
    bitcoin::Amount subsidy = 0;
    bool verify_scripts = true;
    std::uint32_t flags = 0;
    // When given, the creation time of a spent coin is the median time past of the block
    // before its creation block, as BIP68 defines it; otherwise the coin's creation_time.
    MtpAtHeight mtp_at;
    // When given, the scripts of the transactions walked are checked on it after the walk,
    // with the result of checking each where the walk meets it; otherwise inline.
    ParallelRunner script_runner;
};

struct Consensus {
    // 50 BTC halved every 210,000 blocks (150 with `regtest_subsidy`), 0 from 64 halvings.
    static bitcoin::Amount block_subsidy(std::uint32_t height, bool regtest_subsidy);

    // From `bip34_height` on, the coinbase's signature script starts with the height's push.
    static Result<void, BlockchainError> check_bip34(const bitcoin::Block& block, std::uint32_t height,
                                                     std::uint32_t bip34_height);

    static Result<void, BlockchainError> verify_coinbase(const bitcoin::Transaction& coinbase);

    // Rules of a non-coinbase transaction that need no spent output; gives its output sum.
    static Result<bitcoin::Amount, BlockchainError> check_transaction_context_free(const bitcoin::Transaction& tx);

    // The rules of a block's non-coinbase transactions that need neither the spent outputs nor
    // the accumulator: each transaction's context-free rules, and no outpoint spent twice. Run
    // before the accumulator update, so that such a block is reported invalid rather than as
    // a proof that does not fit it.
    static Result<void, BlockchainError> check_block_inputs(std::span<const bitcoin::Transaction> txs);

    // Sum of the output amounts; an amount outside [0, 21M BTC] or a sum above it is TooManyCoins.
    static Result<bitcoin::Amount, BlockchainError> total_out_value(const bitcoin::Transaction& tx);

    // Every transaction of a block against the outputs it spends. `spent` is consumed: each
    // spend removes its output and each transaction's outputs are added for later ones. The
    // failure is the first one met walking the transactions in order, whether or not their
    // scripts are checked in parallel.
    static Result<void, BlockchainError> verify_block_transactions(const BlockContext& ctx, common::SpentUtxos& spent,
                                                                   std::span<const bitcoin::Transaction> txs);

    // The block's own rules at `height`, apart from its structure and the accumulator: BIP34,
    // then every transaction against `spent` with the height's subsidy, lock-time cutoff and
    // script flags. `mtp_at` gives the median time past of the chain's blocks by height.
    static Result<void, BlockchainError> validate_block_no_acc(const ChainParams& params, const bitcoin::Block& block,
                                                               std::uint32_t height, common::SpentUtxos& spent,
                                                               bool verify_scripts, const MtpAtHeight& mtp_at,
                                                               const ParallelRunner& script_runner = {});

    // Verifies every input of `tx` against the outputs it spends (one per input, in input
    // order) through the script kernel; the error is the text that ScriptValidationError
    // carries.
    static Result<void, std::string> verify_input_scripts(const bitcoin::Transaction& tx,
                                                          std::vector<bitcoin::TxOut> spent_outputs,
                                                          std::uint32_t flags);
};

}  // namespace tarvenix::chain
