/*
 * Keeps a wallet's watched scripts with their balances, unspent outputs and transactions,
 * answering lookups from memory where it can and from the store otherwise. The methods that alter
 * wallet records stage their work in a Change, which reads through to Inner and the database, and
 * a single commit writes the batch before touching memory, so a failure midway leaves both as they
 * were. Blocks and mempool transactions both end in cache_transaction, where height 0 means
 * unconfirmed and moves no balance. Using a script near the end of the derived range makes
 * extend_gap derive more. Those methods hold lock_ exclusively, while readers share it.
 */
#include "watch_only/lib.hpp"

#include <algorithm>
#include <mutex>

#include "bitcoin/merkle.hpp"
#include "common/common.hpp"
#include "watch_only/descriptor/derivation.hpp"

namespace tarvenix::watch_only {

using bitcoin::OutPoint;
using bitcoin::uint256;

// The in-memory state behind AddressCache. script_set and address_map must hold the same keys:
// is_watched asks the first, and Change::address then relies on the second having the entry.
// utxo_index maps each outpoint in the utxos lists of the addresses to its owner, and open
// rebuilds it from those lists.
struct AddressCache::Inner {
    std::unique_ptr<AddressCacheDatabase> database;
    std::unordered_map<ScriptHash, CachedAddress, ScriptHashHasher> address_map;
    std::unordered_set<ScriptHash, ScriptHashHasher> script_set;
    std::unordered_map<OutPoint, ScriptHash, bitcoin::OutPointHasher> utxo_index;
    // Not part of the stored batch. It is filled again when open derives all descriptors from
    // index 0, and it has no entry for scripts added by cache_address or by non-ranged
    // descriptors.
    std::unordered_map<ScriptHash, std::uint32_t, ScriptHashHasher> derivation_indexes;
    // The history entry of every stored transaction record, kept with the record so that a
    // history is answered without reading and parsing the records.
    std::unordered_map<uint256, HistoryEntry, bitcoin::Uint256Hasher> history_entries;
};

namespace {

WatchOnlyError internal(std::string text) { return {WatchOnlyError::Kind::InternalError, std::move(text)}; }
WatchOnlyError database(const KvDatabaseError& e) { return e.into_watch_only(); }

HistoryEntry history_entry(const CachedTransaction& t) { return {t.hash, t.height, t.position}; }

// The changes of one wallet operation, staged over the wallet's state: reads see them,
// `commit` writes them in one store transaction and only then applies them to memory.
class Change {
public:
    explicit Change(AddressCache::Inner& inner) : inner_(inner) {}

    // A script counts as watched as soon as it is staged, so an output later in the same block
    // that pays a freshly derived script is already recognised.
    bool is_watched(const ScriptHash& h) const { return addresses_.count(h) != 0 || inner_.script_set.count(h) != 0; }

    // The staged copy of a watched script's record, made on first use.
    CachedAddress& address(const ScriptHash& h) {
        // The returned reference stays valid while further addresses are staged, because
        // unordered_map does not move its elements on a rehash. The script must be watched: at()
        // throws for an unknown hash.
        if (auto it = addresses_.find(h); it != addresses_.end()) return it->second;
        return addresses_.emplace(h, inner_.address_map.at(h)).first->second;
    }

    void add_address(const bitcoin::Script& script) {
        const ScriptHash h = common::get_spk_hash(script);
        // A script already watched keeps its record. Without this check, deriving the same range
        // again, as open does on each start with descriptors, would replace balances and histories
        // with empty ones.
        if (is_watched(h)) return;
        addresses_.emplace(h, CachedAddress{h, 0, script, {}, {}});
    }

    std::optional<ScriptHash> utxo_owner(const OutPoint& o) const {
        // A staged entry wins even when it holds nullopt, which marks an output spent within this
        // change. Falling through to utxo_index would return the old owner, since the index is not
        // updated until commit.
        if (auto it = utxos_.find(o); it != utxos_.end()) return it->second;
        if (auto it = inner_.utxo_index.find(o); it != inner_.utxo_index.end()) return it->second;
        return std::nullopt;
    }
    void set_utxo(const OutPoint& o, std::optional<ScriptHash> owner) { utxos_[o] = owner; }

    Result<std::optional<CachedTransaction>, WatchOnlyError> transaction(const uint256& txid) const {
        if (auto it = transactions_.find(txid); it != transactions_.end()) return std::optional(it->second);
        auto stored = inner_.database->get_transaction(txid);
        if (stored) return std::optional(std::move(*stored));
        // Only a missing record becomes an empty optional; other store errors are passed on, so a
        // caller can tell "unknown transaction" from "could not read".
        if (stored.error().kind() == KvDatabaseError::Kind::TransactionNotFound)
            return std::optional<CachedTransaction>();
        return fail(database(stored.error()));
    }
    void put_transaction(CachedTransaction t) {
        const uint256 id = t.hash;
        transactions_.insert_or_assign(id, std::move(t));
    }

    Result<Stats, WatchOnlyError> stats() {
        // Read from the store once and then kept, so later calls see what set_stats staged.
        // Reading alone does not set stats_changed_, and commit then leaves the stored stats
        // untouched.
        if (!stats_) {
            auto stored = inner_.database->get_stats();
            if (!stored) return fail(database(stored.error()));
            stats_ = *stored;
        }
        return *stats_;
    }
    void set_stats(const Stats& s) {
        stats_ = s;
        stats_changed_ = true;
    }

    Result<std::vector<std::string>, WatchOnlyError> descriptors() {
        if (!descriptors_) {
            auto stored = inner_.database->get_descriptors();
            if (!stored) return fail(database(stored.error()));
            descriptors_ = std::move(*stored);
            descriptors_changed_ = false;
        }
        return *descriptors_;
    }
    void set_descriptors(std::vector<std::string> d) {
        descriptors_ = std::move(d);
        descriptors_changed_ = true;
    }

    std::optional<std::uint32_t> derivation_index(const ScriptHash& h) const {
        if (auto it = indexes_.find(h); it != indexes_.end()) return it->second;
        if (auto it = inner_.derivation_indexes.find(h); it != inner_.derivation_indexes.end()) return it->second;
        return std::nullopt;
    }
    void set_derivation_index(const ScriptHash& h, std::uint32_t i) { indexes_[h] = i; }

    // Call this once, as the last step: the staged addresses are moved out into memory. They are
    // copied into the batch first, because the write must succeed before memory may change.
    Result<void, WatchOnlyError> commit() {
        WalletWrite batch;
        batch.addresses.reserve(addresses_.size());
        for (const auto& [h, a] : addresses_) batch.addresses.push_back(a);
        batch.transactions.reserve(transactions_.size());
        for (const auto& [id, t] : transactions_) batch.transactions.push_back(t);
        if (descriptors_changed_) batch.descriptors = descriptors_;
        if (stats_changed_) batch.stats = stats_;
        // Returning here leaves memory untouched, so it still agrees with the store after a failed
        // write.
        if (auto written = inner_.database->write(batch); !written) return fail(database(written.error()));
        for (auto& [h, a] : addresses_) {
            inner_.script_set.insert(h);
            inner_.address_map.insert_or_assign(h, std::move(a));
        }
        // An owner adds or replaces the index entry and nullopt removes it. An output both
        // received and spent within one change ends as nullopt, and erasing a key that was never
        // in the index does nothing.
        for (const auto& [o, owner] : utxos_) {
            if (owner) inner_.utxo_index.insert_or_assign(o, *owner);
            else inner_.utxo_index.erase(o);
        }
        for (const auto& [h, i] : indexes_) inner_.derivation_indexes.insert_or_assign(h, i);
        // The entries are built from the same records that were just written, so a transaction
        // moving from unconfirmed to confirmed gets its new height and position in the history at
        // once.
        for (const auto& [id, t] : transactions_) inner_.history_entries.insert_or_assign(id, history_entry(t));
        return {};
    }

private:
    AddressCache::Inner& inner_;
    std::unordered_map<ScriptHash, CachedAddress, ScriptHashHasher> addresses_;
    // nullopt is a staged removal, which differs from having no entry: no entry means the question
    // goes on to utxo_index.
    std::unordered_map<OutPoint, std::optional<ScriptHash>, bitcoin::OutPointHasher> utxos_;
    std::unordered_map<uint256, CachedTransaction, bitcoin::Uint256Hasher> transactions_;
    std::unordered_map<ScriptHash, std::uint32_t, ScriptHashHasher> indexes_;
    std::optional<Stats> stats_;
    bool stats_changed_ = false;
    std::optional<std::vector<std::string>> descriptors_;
    bool descriptors_changed_ = false;
};

// Watches the scripts of each descriptor over [first, first + count) (non-ranged ones: their
// one script per path) and records the derivation index of each ranged script.
Result<std::vector<bitcoin::Script>, descriptor::DescriptorError> derive_range(Change& change,
                                                                              const std::vector<std::string>& descriptors,
                                                                              std::uint32_t first, std::uint32_t count) {
    std::vector<bitcoin::Script> all;
    for (const auto& text : descriptors) {
        TVX_TRY(derived, descriptor::derive_descriptor(text, first, count));
        for (std::size_t i = 0; i < derived.scripts.size(); ++i) {
            const auto& script = derived.scripts[i];
            // A descriptor with several paths yields its scripts in runs of count, one run after
            // another, so i % count is the offset within a run. With first 100 and count 50,
            // script 70 is in the second run: 70 % 50 = 20, giving index 120.
            if (derived.ranged)
                change.set_derivation_index(common::get_spk_hash(script),
                                            first + static_cast<std::uint32_t>(i % count));
            // The script is appended to the result even when it was watched before, so callers get
            // the full derived list and not just the new scripts.
            change.add_address(script);
        }
        all.insert(all.end(), std::make_move_iterator(derived.scripts.begin()),
                   std::make_move_iterator(derived.scripts.end()));
    }
    return all;
}

// Derives the next step of every descriptor when a script near the end of the range is used.
// A failure here is dropped: recording the transaction matters more than the extension.
void extend_gap(Change& change, const ScriptHash& h) {
    const auto index = change.derivation_index(h);
    // Scripts without a derivation index, such as those added directly, do not move the range.
    if (!index) return;
    auto stats = change.stats();
    if (!stats) return;
    // Stops while the script is further than the threshold from the end. If the threshold were 20
    // and the range ended at 100, index 79 would stop here (99 < 100) and index 80 would extend.
    // The sum is taken in 64 bits so that a high index cannot wrap round.
    if (std::uint64_t{*index} + AddressCache::kGapThreshold < stats->derivation_index) return;
    auto descriptors = change.descriptors();
    if (!descriptors) return;
    // Derivation starts where the current range ends, so the indexes stay contiguous. The counter
    // moves only after every descriptor has been derived; on a failure it stays, and the next use
    // of a script near the end tries the same step again.
    if (!derive_range(change, *descriptors, stats->derivation_index, AddressCache::kRangeStep)) return;
    stats->derivation_index += AddressCache::kRangeStep;
    change.set_stats(*stats);
}

enum class Direction : std::uint8_t { Spend, Receive };

// One input or output of a transaction that touches one watched script; a transaction touching
// several gives several records. Most members are references, so a Record must not outlive the
// call it is built for.
struct Record {
    const bitcoin::Transaction& tx;
    const uint256& txid;
    std::uint32_t height;
    std::uint64_t value;
    const MerkleProof& proof;
    std::uint32_t position;
    std::uint32_t index;  // the input of a spend, the output of a receive
    Direction direction;
    const ScriptHash& script_hash;
    bool store_transaction;  // false keeps a confirmed record as it is
};

// Applies one record to the staged state: stores the transaction if asked, makes sure the script
// is watched, extends the range if needed, and then updates the script's record. Nothing is
// visible outside the Change until its commit, so an error return needs no undoing.
Result<void, WatchOnlyError> cache_transaction(Change& change, const Record& r) {
    if (r.store_transaction) change.put_transaction({r.tx, r.height, r.proof, r.txid, r.position});
    if (!change.is_watched(r.script_hash)) {
        // Only a receive can introduce a new script, because the script is read from the output
        // itself. A spend has no such source here, so an unwatched script is an error.
        if (r.direction != Direction::Receive || r.index >= r.tx.outputs.size())
            return fail(internal("recorded a spend for a script that is not watched"));
        change.add_address(r.tx.outputs[r.index].script_pubkey);
    }
    extend_gap(change, r.script_hash);
    CachedAddress& address = change.address(r.script_hash);
    // Unconfirmed records skip this part: they reach the history below, but balance and unspent
    // outputs reflect confirmed transactions alone.
    if (r.height != 0) {
        if (r.direction == Direction::Spend) {
            // The balance is unsigned, so the check must come before the subtraction. Spending
            // 3000 from 5000 leaves 2000, while spending 6000 is refused instead of wrapping to a
            // huge number.
            if (r.value > address.balance) return fail(internal("spent value above the balance of a watched script"));
            if (r.index >= r.tx.inputs.size())
                return fail(internal("Malformed call, index is bigger than the output vector"));
            address.balance -= r.value;
            const OutPoint& spent = r.tx.inputs[r.index].prevout;
            if (auto it = std::find(address.utxos.begin(), address.utxos.end(), spent); it != address.utxos.end()) {
                address.utxos.erase(it);
                // The address list and the outpoint index change together; an index entry left
                // behind would let the same output be matched as spendable again.
                change.set_utxo(spent, std::nullopt);
            }
        } else if (const OutPoint received{r.txid, r.index}; !change.utxo_owner(received)) {
            // An output already recorded (the transaction seen again at another height) counts once.
            address.utxos.push_back(received);
            change.set_utxo(received, r.script_hash);
            address.balance += r.value;
        }
    }
    // A transaction may touch the same script through several inputs and outputs, and may arrive
    // first from the mempool and then in a block. Its id is listed once in each case.
    if (std::find(address.transactions.begin(), address.transactions.end(), r.txid) == address.transactions.end())
        address.transactions.push_back(r.txid);
    return {};
}

// The output an outpoint of the wallet's unspent outputs refers to.
Result<bitcoin::TxOut, WatchOnlyError> spent_output(const Change& change, const OutPoint& o) {
    // Looked up through the change, so an output created earlier in the block being processed is
    // found before anything is written.
    TVX_TRY(created, change.transaction(o.txid));
    if (!created) return fail(internal("We cached a utxo for a transaction we don't have"));
    if (o.vout >= created->tx.outputs.size()) return fail(internal("Did we cache an invalid utxo?"));
    return created->tx.outputs[o.vout];
}

}  // namespace

AddressCache::AddressCache(Token, std::unique_ptr<chain::MerkleBackend> merkle, std::unique_ptr<Inner> inner)
    : merkle_(std::move(merkle)), inner_(std::move(inner)) {}

// Defined here because destroying the unique_ptr to Inner needs the complete type, which only this
// source file defines.
AddressCache::~AddressCache() = default;

Result<std::unique_ptr<AddressCache>, WatchOnlyError> AddressCache::open(std::unique_ptr<AddressCacheDatabase> db,
                                                                         std::unique_ptr<chain::MerkleBackend> merkle) {
    auto inner = std::make_unique<Inner>();
    inner->database = std::move(db);
    AddressCacheDatabase& store = *inner->database;
    auto addresses = store.load();
    if (!addresses) return fail(database(addresses.error()));
    // Only an absent record is replaced by the default: a corrupt one would lose the range.
    auto stats = store.get_stats();
    if (!stats) {
        if (stats.error().kind() != KvDatabaseError::Kind::TransactionNotFound) return fail(database(stats.error()));
        // The default is saved at once, so later calls to Change::stats find a record even when no
        // descriptor has been added.
        if (auto saved = store.save_stats(Stats{}); !saved) return fail(database(saved.error()));
        stats = Stats{};
    }
    for (auto& a : *addresses) {
        for (const auto& o : a.utxos) inner->utxo_index.insert_or_assign(o, a.script_hash);
        inner->script_set.insert(a.script_hash);
        // The hash is copied out before the record holding it is moved into the map.
        const ScriptHash h = a.script_hash;
        inner->address_map.insert_or_assign(h, std::move(a));
    }
    auto txids = store.list_transactions();
    if (!txids) return fail(database(txids.error()));
    // Every record is read and parsed once at start so that get_address_history needs no store
    // access later. A listed id whose record cannot be read makes open fail.
    for (const auto& txid : *txids) {
        auto t = store.get_transaction(txid);
        if (!t) return fail(database(t.error()));
        inner->history_entries.insert_or_assign(txid, history_entry(*t));
    }
    auto descriptors = store.get_descriptors();
    if (!descriptors) return fail(database(descriptors.error()));
    if (!descriptors->empty()) {
        Change change(*inner);
        Stats s = *stats;
        // Raises a range that is still below the initial size; one that has already grown is kept
        // as stored.
        if (s.derivation_index < kInitialRange) {
            s.derivation_index = kInitialRange;
            change.set_stats(s);
        }
        // Derives from 0 and not from the end of the range, because the derivation indexes exist
        // only in memory. Scripts loaded above keep their records, and only those not yet watched
        // are staged for writing.
        if (auto derived = derive_range(change, *descriptors, 0, s.derivation_index); !derived)
            return fail(derived.error().into_watch_only());
        TVX_TRY_VOID(change.commit());
    }
    return std::make_unique<AddressCache>(Token{}, std::move(merkle), std::move(inner));
}

Result<std::vector<bitcoin::Script>, WatchOnlyError> AddressCache::push_descriptor(const std::string& text) {
    std::unique_lock guard(lock_);
    Change change(*inner_);
    TVX_TRY(descriptors, change.descriptors());
    // Duplicates are found by exact text, so two spellings of one descriptor count as different.
    if (std::find(descriptors.begin(), descriptors.end(), text) != descriptors.end())
        return fail(WatchOnlyError(WatchOnlyError::Kind::DuplicateDescriptor, text));
    TVX_TRY(stats, change.stats());
    // A new descriptor is derived as far as the existing ones, since all of them share one range
    // counter. If the range has grown to 300 and the initial range is 100, the newcomer gets
    // indexes 0 to 299.
    const std::uint32_t n = std::max(stats.derivation_index, kInitialRange);
    auto scripts = derive_range(change, {text}, 0, n);
    if (!scripts) return fail(scripts.error().into_watch_only());
    descriptors.push_back(text);
    change.set_descriptors(std::move(descriptors));
    stats.derivation_index = n;
    change.set_stats(stats);
    TVX_TRY_VOID(change.commit());
    return std::move(*scripts);
}

Result<void, WatchOnlyError> AddressCache::cache_address(const bitcoin::Script& script) {
    std::unique_lock guard(lock_);
    Change change(*inner_);
    change.add_address(script);
    return change.commit();
}

bool AddressCache::is_address_cached(const ScriptHash& hash) const {
    std::shared_lock guard(lock_);
    return inner_->script_set.count(hash) != 0;
}

std::optional<std::uint64_t> AddressCache::get_address_balance(const ScriptHash& hash) const {
    std::shared_lock guard(lock_);
    const auto it = inner_->address_map.find(hash);
    // nullopt means the script is not watched; a watched script without confirmed funds gives 0.
    if (it == inner_->address_map.end()) return std::nullopt;
    return it->second.balance;
}

std::optional<std::vector<HistoryEntry>> AddressCache::get_address_history(const ScriptHash& hash) const {
    std::shared_lock guard(lock_);
    const auto it = inner_->address_map.find(hash);
    if (it == inner_->address_map.end()) return std::nullopt;
    const auto& txids = it->second.transactions;
    std::vector<HistoryEntry> confirmed, unconfirmed;
    confirmed.reserve(txids.size());
    // A txid without a record (a store written by another hand) is left out.
    for (const auto& txid : txids) {
        const auto entry = inner_->history_entries.find(txid);
        if (entry == inner_->history_entries.end()) continue;
        (entry->second.height != 0 ? confirmed : unconfirmed).push_back(entry->second);
    }
    // Only confirmed entries are sorted. Unconfirmed ones have height 0 and would mislead a sort
    // by height, so they follow at the end in the order they were recorded.
    std::sort(confirmed.begin(), confirmed.end());
    confirmed.insert(confirmed.end(), unconfirmed.begin(), unconfirmed.end());
    return confirmed;
}

std::vector<bitcoin::Script> AddressCache::get_cached_addresses() const {
    std::shared_lock guard(lock_);
    std::vector<bitcoin::Script> out;
    out.reserve(inner_->address_map.size());
    for (const auto& [h, a] : inner_->address_map) out.push_back(a.script);
    return out;
}

Result<std::optional<CachedTransaction>, WatchOnlyError> AddressCache::get_transaction(const uint256& txid) const {
    std::shared_lock guard(lock_);
    // An empty Change serves as a read-only view: nothing is staged, so the lookup goes to the
    // store, and without a commit nothing is written.
    return Change(*inner_).transaction(txid);
}

Result<std::optional<std::uint32_t>, WatchOnlyError> AddressCache::get_height(const uint256& txid) const {
    // Takes no lock here because get_transaction takes lock_ itself. An unconfirmed transaction
    // gives 0, an unknown one an empty optional.
    TVX_TRY(t, get_transaction(txid));
    if (!t) return std::optional<std::uint32_t>();
    return std::optional(t->height);
}

Result<std::optional<bitcoin::TxOut>, WatchOnlyError> AddressCache::get_utxo(const OutPoint& outpoint) const {
    std::shared_lock guard(lock_);
    // The index is asked first, so an output that is spent or belongs to no watched script gives
    // an empty result even when its transaction is stored.
    if (inner_->utxo_index.count(outpoint) == 0) return std::optional<bitcoin::TxOut>();
    Change view(*inner_);
    TVX_TRY(created, view.transaction(outpoint.txid));
    if (!created || outpoint.vout >= created->tx.outputs.size()) return std::optional<bitcoin::TxOut>();
    return std::optional(created->tx.outputs[outpoint.vout]);
}

Result<std::optional<std::vector<std::pair<OutPoint, CachedTransaction>>>, WatchOnlyError>
AddressCache::get_address_utxos(const ScriptHash& hash) const {
    using Utxos = std::vector<std::pair<OutPoint, CachedTransaction>>;
    std::shared_lock guard(lock_);
    const auto it = inner_->address_map.find(hash);
    if (it == inner_->address_map.end()) return std::optional<Utxos>();
    Change view(*inner_);
    Utxos out;
    out.reserve(it->second.utxos.size());
    for (const OutPoint& outpoint : it->second.utxos) {
        TVX_TRY(created, view.transaction(outpoint.txid));
        // One unusable entry empties the whole answer instead of returning a partial list. A
        // watched script with no unspent outputs gives an empty vector, which is distinct from
        // nullopt.
        if (!created || outpoint.vout >= created->tx.outputs.size()) return std::optional<Utxos>();
        out.emplace_back(outpoint, std::move(*created));
    }
    return std::optional(std::move(out));
}

Result<std::vector<bitcoin::Transaction>, WatchOnlyError> AddressCache::find_unconfirmed() const {
    std::shared_lock guard(lock_);
    auto ids = inner_->database->list_transactions();
    if (!ids) return fail(database(ids.error()));
    std::vector<bitcoin::Transaction> out;
    for (const auto& id : *ids) {
        auto t = inner_->database->get_transaction(id);
        if (!t) return fail(database(t.error()));
        // Height 0 marks the unconfirmed ones. The full transactions are needed, so this reads
        // every stored record instead of using the history entries.
        if (t->height == 0) out.push_back(std::move(t->tx));
    }
    return out;
}

// Walks the block in order and handles the inputs of a transaction before its outputs, all on one
// Change. An output received in one transaction can therefore be spent by a later one in the same
// block, and an error anywhere discards the whole block.
Result<ProcessedBlock, WatchOnlyError> AddressCache::block_process(const bitcoin::Block& block, std::uint32_t height) {
    std::unique_lock guard(lock_);
    Change change(*inner_);
    ProcessedBlock result;
    std::vector<uint256> txids;  // computed once, at the first match
    for (std::size_t p = 0; p < block.txdata.size(); ++p) {
        const auto& tx = block.txdata[p];
        const auto position = static_cast<std::uint32_t>(p);
        std::optional<uint256> txid;
        std::optional<MerkleProof> proof;
        std::optional<bool> already_applied;
        // Called before each record of this transaction: a transaction already cached at this
        // height was applied by an earlier feed of the block, and applying it again would count
        // its outputs twice or bring back what a later block spent.
        auto prepare = [&]() -> Result<bool, WatchOnlyError> {
            // Decided once per transaction, before its first record is staged. After that the
            // change itself holds the transaction at this height, so asking again for its second
            // input or output would wrongly report it as already applied.
            if (!already_applied) {
                // Hashing the block's transactions and building a proof is put off until something
                // matches, so a block that does not concern the wallet costs only the lookups.
                if (txids.empty()) txids = bitcoin::block_txids(block);
                txid = txids[p];
                proof = MerkleProof::from_txids(txids, p, *merkle_);
                TVX_TRY(existing, change.transaction(*txid));
                already_applied = height != 0 && existing && existing->height == height;
            }
            return !*already_applied;
        };
        for (std::size_t k = 0; k < tx.inputs.size(); ++k) {
            const auto owner = change.utxo_owner(tx.inputs[k].prevout);
            if (!owner) continue;
            TVX_TRY(apply, prepare());
            if (!apply) continue;
            TVX_TRY(spent, spent_output(change, tx.inputs[k].prevout));
            TVX_TRY_VOID(cache_transaction(change, {tx, *txid, height, static_cast<std::uint64_t>(spent.value), *proof,
                                                    position, static_cast<std::uint32_t>(k), Direction::Spend, *owner,
                                                    true}));
            if (std::find(result.spent_from.begin(), result.spent_from.end(), *owner) == result.spent_from.end())
                result.spent_from.push_back(*owner);
        }
        for (std::size_t k = 0; k < tx.outputs.size(); ++k) {
            const ScriptHash h = common::get_spk_hash(tx.outputs[k].script_pubkey);
            if (!change.is_watched(h)) continue;
            // Reported before the already-applied check, so feeding the same block again still
            // lists its received outputs although nothing is recorded twice.
            result.received.push_back({tx, tx.outputs[k]});
            TVX_TRY(apply, prepare());
            if (!apply) continue;
            TVX_TRY_VOID(cache_transaction(change, {tx, *txid, height, static_cast<std::uint64_t>(tx.outputs[k].value),
                                                    *proof, position, static_cast<std::uint32_t>(k),
                                                    Direction::Receive, h, true}));
        }
    }
    TVX_TRY_VOID(change.commit());
    return result;
}

// Records a transaction at height 0, which adds it to the histories and may extend the range but
// leaves balances and unspent outputs alone. Since unconfirmed outputs never enter the index, an
// input spending one is not matched here.
Result<std::vector<MempoolMatch>, WatchOnlyError> AddressCache::cache_mempool_transaction(const bitcoin::Transaction& tx) {
    std::unique_lock guard(lock_);
    Change change(*inner_);
    struct Spend {
        std::uint32_t index;
        bitcoin::TxOut output;
        ScriptHash owner;
    };
    std::vector<Spend> spends;
    for (std::size_t k = 0; k < tx.inputs.size(); ++k) {
        const auto owner = change.utxo_owner(tx.inputs[k].prevout);
        if (!owner) continue;
        TVX_TRY(spent, spent_output(change, tx.inputs[k].prevout));
        spends.push_back({static_cast<std::uint32_t>(k), std::move(spent), *owner});
    }
    const uint256 txid = tx.txid();
    // A re-broadcast of a confirmed transaction keeps its height and proof.
    TVX_TRY(existing, change.transaction(txid));
    // When this is false the stored record stays confirmed, while the outputs and inputs that
    // match are still returned to the caller.
    const bool store = !existing || existing->height == 0;
    const MerkleProof empty;
    std::vector<MempoolMatch> matches;
    for (const auto& s : spends) {
        TVX_TRY_VOID(cache_transaction(change, {tx, txid, 0, static_cast<std::uint64_t>(s.output.value), empty, 0,
                                                s.index, Direction::Spend, s.owner, store}));
        // The index in a match refers to an input here and to an output in the loop below; for a
        // spend, the output given is the one being spent.
        matches.push_back({s.index, s.output});
    }
    for (std::size_t k = 0; k < tx.outputs.size(); ++k) {
        const ScriptHash h = common::get_spk_hash(tx.outputs[k].script_pubkey);
        if (!change.is_watched(h)) continue;
        TVX_TRY_VOID(cache_transaction(change, {tx, txid, 0, static_cast<std::uint64_t>(tx.outputs[k].value), empty, 0,
                                                static_cast<std::uint32_t>(k), Direction::Receive, h, store}));
        matches.push_back({static_cast<std::uint32_t>(k), tx.outputs[k]});
    }
    TVX_TRY_VOID(change.commit());
    return matches;
}

Result<std::vector<std::string>, WatchOnlyError> AddressCache::get_descriptors() const {
    std::shared_lock guard(lock_);
    auto d = inner_->database->get_descriptors();
    if (!d) return fail(database(d.error()));
    return std::move(*d);
}

Result<std::uint32_t, WatchOnlyError> AddressCache::get_cache_height() const {
    std::shared_lock guard(lock_);
    auto h = inner_->database->get_cache_height();
    if (!h) return fail(database(h.error()));
    return *h;
}

Result<void, WatchOnlyError> AddressCache::set_cache_height(std::uint32_t height) {
    // The store serialises its own writes; the height is no part of the in-memory state.
    std::shared_lock guard(lock_);
    auto written = inner_->database->set_cache_height(height);
    if (!written) return fail(database(written.error()));
    return {};
}

}  // namespace tarvenix::watch_only
