// The bridge's chain: regtest blocks grown by a seeded random workload (key spends signed
// with libsecp256k1, bare, P2SH and P2WSH OP_TRUE spends, same-block spends, OP_RETURN
// outputs), and for every block what a Utreexo bridge serves with it: the inclusion proof
// and compact leaf data of what it spends, the accumulator after it, and its BIP158 basic
// filter and filter header. The accumulator is the reference forest, never the node's own.
//
// A chain is a value. Blocks depend only on the seed and on the branch tags along the way,
// so `fork` rebuilds the shared prefix and then grows a branch of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "accumulator/proof.hpp"
#include "bitcoin/block.hpp"
#include "chain/pruned_utreexo/udata.hpp"
#include "chain_builder/chain_builder.hpp"

namespace tarvenix::bridge {

using Hash = accumulator::BitcoinNodeHash;

struct BlockRecord {
    bitcoin::Block block;
    bitcoin::uint256 hash;
    std::uint32_t height = 0;
    // Targets in input order (outputs created and spent in this block left out), proof
    // hashes in ascending position; one leaf hash and one compact leaf per target.
    accumulator::Proof proof;
    std::vector<Hash> deleted;
    std::vector<chain::CompactLeafData> leaf_data;
    // The accumulator after this block.
    std::uint64_t leaves = 0;
    std::vector<Hash> roots;
    // The scripts of every output the block spends, in input order (for the filter).
    std::vector<bitcoin::Script> spent_scripts;
    Bytes filter;
    bitcoin::uint256 filter_header;
};

// The leaves a block adds to the accumulator, as the node computes them: its spendable
// outputs that the block itself does not spend.
std::vector<Hash> added_leaves(const BlockRecord& record);

struct ChainOptions {
    std::uint64_t seed = 1;
    // Upper bound of the spending transactions put into one block.
    std::uint32_t max_spends = 4;
    // When set, in place of the random workload: every block from the first mature coinbase
    // on spends this many key-path outputs (P2WPKH and P2TR in turn, drawn at random from a
    // pool of about four blocks' worth) in transactions of up to kHeavyTxInputs inputs with as
    // many outputs, and coinbases are split into the pool until it is full.
    std::uint32_t inputs_per_block = 0;
};

inline constexpr std::uint32_t kHeavyTxInputs = 50;

inline constexpr std::uint32_t kPaymentsPerScript = 3;
inline constexpr std::uint32_t kPaymentsPerBlock = 4;

// One payment to a script the chain was told to pay.
struct Payment {
    std::uint32_t script = 0;  // index in the list of scripts to pay
    bitcoin::OutPoint outpoint;
    bitcoin::Amount value = 0;
    std::uint32_t height = 0;
};

// An output anyone can spend, kept by the workload.
enum class FreeKind : std::uint8_t { BareTrue, P2shTrue, P2wshTrue };

class Chain {
public:
    explicit Chain(ChainOptions options = {});
    // A chain whose blocks also pay `pay_to` (a wallet's addresses): each script
    // kPaymentsPerScript times, a few scripts per block in turn, once the first coinbases
    // can be spent.
    Chain(ChainOptions options, std::vector<bitcoin::Script> pay_to);

    // Grows the chain by `n` blocks of the random workload.
    void extend(std::uint32_t n);
    // Appends a block that a chain of the same options made at this height with extend (one
    // read back from a file): its records are rebuilt without the workload, so without
    // signing. Another block fails (std::invalid_argument) and leaves the chain unusable. A
    // chain given blocks this way serves them but grows no further (std::logic_error).
    void replay(const bitcoin::Block& block);
    // Grows the chain by one block whose coinbase claims one satoshi more than it may:
    // real proof of work, a valid proof of what it spends, yet invalid.
    void extend_invalid();
    // Grows the chain by one block whose coinbase commits to the wrong height: valid under
    // regtest's rules, which never reach BIP34, invalid where BIP34 is active.
    void extend_bad_bip34();
    // Grows the chain by one block heavier than the weight limit (an OP_RETURN output of a
    // million bytes in its coinbase): real proof of work and a valid proof, yet refused.
    void extend_overweight();
    // Grows the chain by one block with a version 2 spend of the oldest mature coin under
    // the longest time-based relative lock (BIP68) that the block still meets.
    void extend_time_locked();
    // The chain up to `height`, rebuilt from the same seed, continued by `n` blocks that
    // differ from this chain's blocks above `height` (and from other branches' blocks).
    Chain fork(std::uint32_t height, std::uint32_t n, std::uint64_t branch = 1) const;

    std::uint32_t height() const { return static_cast<std::uint32_t>(records_.size() - 1); }
    const BlockRecord& at(std::uint32_t height) const { return records_.at(height); }
    const BlockRecord& tip() const { return records_.back(); }
    std::span<const BlockRecord> blocks() const { return records_; }
    std::optional<std::uint32_t> height_of(const bitcoin::uint256& hash) const;
    const bitcoin::Transaction* transaction(const bitcoin::uint256& txid) const;

    // What "getheaders" gets: the headers after the first locator hash on this chain (after
    // the genesis block when none is), up to and including `stop` when it is on the way, at
    // most 2,000.
    std::vector<bitcoin::BlockHeader> headers_after(std::span<const bitcoin::uint256> locator,
                                                    const bitcoin::uint256& stop) const;
    // A locator of this chain from `height` down: ten single steps, then doubling, genesis last.
    std::vector<bitcoin::uint256> locator(std::uint32_t height) const;

    // Positions (the SwiftSync numbering) of each block's outputs still unspent at the tip,
    // for heights 1 to the tip.
    std::vector<std::vector<std::uint32_t>> unspent_positions() const;

    const ChainOptions& options() const { return options_; }
    const testing::ChainBuilder& builder() const { return builder_; }
    // The payments to the scripts to pay so far, in chain order.
    const std::vector<Payment>& payments() const { return payments_; }

private:
    struct FreeCoin {
        bitcoin::OutPoint outpoint;
        bitcoin::Amount value = 0;
        FreeKind kind = FreeKind::BareTrue;
    };
    // What sets a block apart from the random workload (kept per height, so that a fork
    // rebuilds the same prefix).
    enum class Special : std::uint8_t { None, OverClaim, Bip34Height, Overweight, TimeLock };
    void grow(std::uint64_t tag, Special special);
    bitcoin::Transaction time_locked_spend();
    // The median time past of the block at `height`.
    std::uint32_t median_time_past(std::uint32_t height) const;
    std::vector<bitcoin::Transaction> workload(std::uint64_t tag);
    std::vector<bitcoin::Transaction> heavy_workload(std::uint64_t tag);
    // The next payments to the scripts to pay, when a coin is mature and some are due.
    std::optional<bitcoin::Transaction> payment();
    // Nothing when the coins cannot pay the fee.
    std::optional<bitcoin::Transaction> spend_free(const std::vector<FreeCoin>& coins, std::uint64_t pick);
    void record(const bitcoin::Block& block, const testing::BuiltBlock& built,
                std::vector<bitcoin::Script> spent_scripts);

    ChainOptions options_;
    testing::ChainBuilder builder_;
    std::vector<BlockRecord> records_;
    std::vector<std::uint64_t> tags_;  // per height, what made the block differ between branches
    std::vector<Special> special_;     // per height
    std::vector<FreeCoin> free_;
    std::map<bitcoin::uint256, std::uint32_t> heights_;
    std::map<bitcoin::uint256, std::pair<std::uint32_t, std::uint32_t>> txs_;  // txid -> (height, index)
    std::vector<bitcoin::Script> pay_to_;
    std::vector<Payment> payments_;
    std::vector<testing::Coin> heavy_;           // the pool of the many-input blocks
    std::vector<bitcoin::Script> heavy_scripts_;  // what its outputs pay, by key index
    const bitcoin::Block* replaying_ = nullptr;   // the block replay is adding
    bool replayed_ = false;
};

}  // namespace tarvenix::bridge
