// A chain builder for tests and benchmarks: regtest blocks with real proof of work,
// coinbases that commit to their height, spends signed with libsecp256k1 (P2PKH, P2WPKH and
// taproot key path), and for each block the Utreexo proof and spent outputs that connecting
// it needs, taken from a reference forest that follows the chain.
//
// A builder is a value: copy it to grow a second branch from the same point.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accumulator/proof.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/network.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "common/spsc.hpp"
#include "forest/forest.hpp"

namespace tarvenix::testing {

enum class KeyKind : std::uint8_t { P2PKH, P2WPKH, P2TR };

// An output the builder can sign for.
struct Coin {
    bitcoin::OutPoint outpoint;
    bitcoin::TxOut txout;
    std::uint32_t height = 0;
    bool coinbase = false;
    KeyKind kind = KeyKind::P2PKH;
    std::uint32_t key_seed = 0;
};

// What connect_block takes for one block.
struct BuiltBlock {
    bitcoin::Block block;
    std::uint32_t height = 0;
    accumulator::Proof proof;
    common::SpentUtxos spent;
};

// The accumulator and unspent outputs of one chain, kept with a reference forest.
class UtreexoTracker {
public:
    // The proof and spent outputs of `block` at `height`, then the block applied. Inputs
    // spending unknown outputs are left out of both, so that broken blocks still get the
    // proof of what they spend correctly.
    BuiltBlock apply(const bitcoin::Block& block, std::uint32_t height);
    // The same without changing the tracker.
    BuiltBlock prepare(const bitcoin::Block& block, std::uint32_t height) const;

    const ReferenceForest& forest() const { return forest_; }
    std::optional<common::UtxoData> utxo(const bitcoin::OutPoint& o) const;

private:
    struct Entry {
        common::UtxoData data;
        ReferenceForest::Hash leaf;
    };
    ReferenceForest forest_;
    std::map<bitcoin::OutPoint, Entry> utxos_;
};

class ChainBuilder {
public:
    explicit ChainBuilder(bitcoin::Network network = bitcoin::Network::Regtest);

    std::uint32_t height() const { return height_; }
    const bitcoin::BlockHeader& tip() const { return tip_; }
    bitcoin::uint256 tip_hash() const { return tip_.hash(); }
    const chain::ChainParams& params() const { return params_; }
    const UtreexoTracker& tracker() const { return tracker_; }

    // Takes `n` coins that are mature in the next block, oldest first (fewer when short).
    std::vector<Coin> take_coins(std::size_t n);

    // A signed transaction spending `coins` into `outputs` equal outputs paying the builder's
    // keys of `kind`, minus `fee`.
    bitcoin::Transaction spend(const std::vector<Coin>& coins, std::size_t outputs, bitcoin::Amount fee,
                               KeyKind kind);
    // Signs input `index` of `tx`, which spends `coins[index]` (one coin per input, in order).
    static void sign(bitcoin::Transaction& tx, const std::vector<Coin>& coins);
    // A signed transaction spending `coins` in order, each input with `sequence`, into `outputs`.
    static bitcoin::Transaction signed_spend(const std::vector<Coin>& coins, std::vector<bitcoin::TxOut> outputs,
                                             std::uint32_t lock_time = 0, std::uint32_t sequence = 0xfffffffe);
    // An unsigned spend of outputs that need no signature (OP_1 and the like) into one OP_1 output.
    static bitcoin::Transaction spend_anyone(const std::vector<bitcoin::OutPoint>& prevouts, bitcoin::Amount value);

    // The next block on the tip with a coinbase claiming the subsidy plus fees, its merkle
    // root, witness commitment and proof of work; not yet applied.
    bitcoin::Block assemble(std::vector<bitcoin::Transaction> txs) const;
    // The block assemble makes, changed by `change` and then finished: one that breaks a rule.
    bitcoin::Block assemble_altered(std::vector<bitcoin::Transaction> txs,
                                    const std::function<void(bitcoin::Block&)>& change) const;
    // Recomputes the merkle root and mines again after the caller changed a block.
    static void finish(bitcoin::Block& block);
    // The header with the first nonce from 0 that meets its own target.
    static bitcoin::BlockHeader mined(bitcoin::BlockHeader header);
    // The proof and spent outputs of a block on the tip, without applying it.
    BuiltBlock prepare(const bitcoin::Block& block) const { return tracker_.prepare(block, height_ + 1); }
    // Applies a block on the tip: the forest, the coins and the tip move on.
    BuiltBlock apply(const bitcoin::Block& block);
    // assemble + apply.
    BuiltBlock mine(std::vector<bitcoin::Transaction> txs = {}) { return apply(assemble(std::move(txs))); }

    // Seconds between consecutive blocks built from now on.
    void set_spacing(std::uint32_t seconds) { spacing_ = seconds; }
    // The coinbase output of a block the builder assembled at `height`, whether mature or not.
    static Coin coinbase_coin(const bitcoin::Block& block, std::uint32_t height);
    // The script paying the builder's key `seed` as `kind`.
    static bitcoin::Script script_for(KeyKind kind, std::uint32_t seed);

private:
    static std::string key_of(const bitcoin::Script& s) { return std::string(s.bytes().begin(), s.bytes().end()); }
    chain::ChainParams params_;
    UtreexoTracker tracker_;
    bitcoin::BlockHeader tip_;
    std::uint32_t height_ = 0;
    std::uint32_t spacing_ = 600;
    std::uint32_t next_seed_ = 1;
    // Scripts the builder owns, by their bytes.
    std::unordered_map<std::string, std::pair<KeyKind, std::uint32_t>> keys_;
    std::map<bitcoin::OutPoint, Coin> coins_;
};

}  // namespace tarvenix::testing
