// The watch-only wallet: its records, the store interface they are kept behind, and the
// address cache that the Electrum and JSON-RPC servers share.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/transaction.hpp"
#include "chain/pruned_utreexo/merkle.hpp"
#include "domain/watch_only_error.hpp"
#include "watch_only/merkle.hpp"

namespace tarvenix::watch_only {

using domain::WatchOnlyError;

// get_spk_hash of a script: SHA-256 with the bytes reversed, the Electrum script hash.
using ScriptHash = bitcoin::Digest32;

struct ScriptHashHasher {
    std::size_t operator()(const ScriptHash& h) const noexcept {
        std::size_t x;
        __builtin_memcpy(&x, h.data(), sizeof x);
        return x;
    }
};

// One watched script.
struct CachedAddress {
    ScriptHash script_hash{};
    std::uint64_t balance = 0;  // confirmed, unspent, in satoshis
    bitcoin::Script script;
    std::vector<bitcoin::uint256> transactions;  // first recorded first, no repeats
    std::vector<bitcoin::OutPoint> utxos;        // in the order received

    friend bool operator==(const CachedAddress&, const CachedAddress&) = default;
};

// One wallet transaction; height 0 means not yet seen in a block.
struct CachedTransaction {
    bitcoin::Transaction tx;
    std::uint32_t height = 0;
    std::optional<MerkleProof> merkle_block;
    bitcoin::uint256 hash;
    std::uint32_t position = 0;

    friend bool operator==(const CachedTransaction&, const CachedTransaction&) = default;
};

// A wallet transaction as a script's history lists it; height 0 means not yet seen in a block.
struct HistoryEntry {
    bitcoin::uint256 hash;
    std::uint32_t height = 0;
    std::uint32_t position = 0;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
    // History order: height, position, then the txid bytes in internal order.
    friend std::strong_ordering operator<=>(const HistoryEntry& a, const HistoryEntry& b) {
        if (auto c = a.height <=> b.height; c != 0) return c;
        if (auto c = a.position <=> b.position; c != 0) return c;
        return a.hash.bytes <=> b.hash.bytes;
    }
};

// Wallet counters; only derivation_index is maintained, the others keep their first value.
struct Stats {
    std::size_t address_count = 0;
    std::size_t transaction_count = 0;
    std::size_t utxo_count = 0;
    std::uint32_t cache_height = 0;
    std::size_t txo_count = 0;
    std::uint64_t balance = 0;
    std::uint32_t derivation_index = 0;

    friend bool operator==(const Stats&, const Stats&) = default;
};

class KvDatabaseError {
public:
    enum class Kind : std::uint8_t { KvError, JsonSerialization, WalletNotInitialized, DeserializeError, TransactionNotFound };

    KvDatabaseError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string to_string() const;
    // The wallet's view of a store failure.
    WatchOnlyError into_watch_only() const { return {WatchOnlyError::Kind::DatabaseError, to_string()}; }

    friend bool operator==(const KvDatabaseError&, const KvDatabaseError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

// Records the store writes in one transaction: all of them or none.
struct WalletWrite {
    std::vector<CachedAddress> addresses;
    std::vector<CachedTransaction> transactions;
    std::optional<std::vector<std::string>> descriptors;
    std::optional<Stats> stats;

    bool empty() const { return addresses.empty() && transactions.empty() && !descriptors && !stats; }
};

// The wallet store. Every write is durable when it returns.
class AddressCacheDatabase {
public:
    virtual ~AddressCacheDatabase() = default;

    // Every watched-script record, in key order.
    virtual Result<std::vector<CachedAddress>, KvDatabaseError> load() const = 0;
    // Every cached txid, in byte order.
    virtual Result<std::vector<bitcoin::uint256>, KvDatabaseError> list_transactions() const = 0;
    virtual Result<Stats, KvDatabaseError> get_stats() const = 0;
    // Empty when none was ever saved.
    virtual Result<std::vector<std::string>, KvDatabaseError> get_descriptors() const = 0;
    virtual Result<CachedTransaction, KvDatabaseError> get_transaction(const bitcoin::uint256& txid) const = 0;
    virtual Result<std::uint32_t, KvDatabaseError> get_cache_height() const = 0;
    virtual Result<void, KvDatabaseError> set_cache_height(std::uint32_t height) = 0;
    virtual Result<void, KvDatabaseError> write(const WalletWrite& batch) = 0;

    // Single-record writes, each its own transaction.
    Result<void, KvDatabaseError> save(const CachedAddress& address);
    Result<void, KvDatabaseError> save_stats(const Stats& stats);
    Result<void, KvDatabaseError> save_transaction(const CachedTransaction& tx);
    // Appends to the stored descriptor list.
    Result<void, KvDatabaseError> save_descriptor(const std::string& descriptor);
};

// An output of a block or transaction that pays a watched script.
struct WalletOutput {
    bitcoin::Transaction tx;
    bitcoin::TxOut output;
};

// What a block changed for the wallet.
struct ProcessedBlock {
    std::vector<WalletOutput> received;  // every output paying a watched script, in block order
    std::vector<ScriptHash> spent_from;  // watched scripts whose recorded outputs it spends, no repeats
};

// An input or output of a broadcast transaction that touches the wallet.
struct MempoolMatch {
    std::uint32_t index = 0;  // input index for spends, output index for receives
    bitcoin::TxOut output;    // the spent output, or the paying output
};

// The shared wallet handle. Every call takes the wallet's lock itself (shared for queries);
// a change is written to the store in one transaction before memory follows it, so a failed
// write leaves both as they were.
class AddressCache {
public:
    static constexpr std::uint32_t kInitialRange = 100;
    static constexpr std::uint32_t kGapThreshold = 20;
    static constexpr std::uint32_t kRangeStep = 100;

    // Loads the wallet from an opened store and derives the scripts of its descriptors.
    static Result<std::unique_ptr<AddressCache>, WatchOnlyError> open(std::unique_ptr<AddressCacheDatabase> database,
                                                                      std::unique_ptr<chain::MerkleBackend> merkle);
    ~AddressCache();
    AddressCache(const AddressCache&) = delete;
    AddressCache& operator=(const AddressCache&) = delete;

    // Watches the scripts of a new descriptor (over the wallet's derived range) and returns them.
    Result<std::vector<bitcoin::Script>, WatchOnlyError> push_descriptor(const std::string& descriptor);
    // Starts watching one script.
    Result<void, WatchOnlyError> cache_address(const bitcoin::Script& script);

    bool is_address_cached(const ScriptHash& hash) const;
    // Nothing when the script is not watched.
    std::optional<std::uint64_t> get_address_balance(const ScriptHash& hash) const;
    // Confirmed transactions in history order, then unconfirmed ones as recorded; nothing when
    // the script is not watched. Answered from memory.
    std::optional<std::vector<HistoryEntry>> get_address_history(const ScriptHash& hash) const;
    std::vector<bitcoin::Script> get_cached_addresses() const;
    Result<std::optional<CachedTransaction>, WatchOnlyError> get_transaction(const bitcoin::uint256& txid) const;
    // 0 for an unconfirmed transaction.
    Result<std::optional<std::uint32_t>, WatchOnlyError> get_height(const bitcoin::uint256& txid) const;
    // A recorded unspent output of a watched script.
    Result<std::optional<bitcoin::TxOut>, WatchOnlyError> get_utxo(const bitcoin::OutPoint& outpoint) const;
    // The script's recorded unspent outputs in the order received, each with the transaction
    // that created it, read under one lock; nothing when the script is not watched or when a
    // creating transaction is not cached or lacks the output.
    Result<std::optional<std::vector<std::pair<bitcoin::OutPoint, CachedTransaction>>>, WatchOnlyError>
    get_address_utxos(const ScriptHash& hash) const;
    // Every cached transaction not yet seen in a block, in txid byte order.
    Result<std::vector<bitcoin::Transaction>, WatchOnlyError> find_unconfirmed() const;

    // Records the block's transactions that touch watched scripts. Feeding a block again
    // changes nothing.
    Result<ProcessedBlock, WatchOnlyError> block_process(const bitcoin::Block& block, std::uint32_t height);
    // Records a broadcast transaction: the spends of recorded outputs first, then the outputs
    // paying watched scripts. A confirmed transaction keeps its height and proof.
    Result<std::vector<MempoolMatch>, WatchOnlyError> cache_mempool_transaction(const bitcoin::Transaction& tx);

    // The stored descriptor texts and the height the Electrum server has announced (an error
    // when none or a malformed one is stored: callers take it as 0).
    Result<std::vector<std::string>, WatchOnlyError> get_descriptors() const;
    Result<std::uint32_t, WatchOnlyError> get_cache_height() const;
    Result<void, WatchOnlyError> set_cache_height(std::uint32_t height);

    struct Inner;
    // Only open() makes one.
    class Token {
        Token() = default;
        friend class AddressCache;
    };
    AddressCache(Token, std::unique_ptr<chain::MerkleBackend> merkle, std::unique_ptr<Inner> inner);

private:
    std::unique_ptr<chain::MerkleBackend> merkle_;
    mutable std::shared_mutex lock_;
    std::unique_ptr<Inner> inner_;
};

}  // namespace tarvenix::watch_only
