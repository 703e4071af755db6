/*
 * Keeps a watch-only wallet's addresses, transactions, descriptors and statistics as JSON text in
 * three named LMDB trees, with the cache height as four raw bytes. Writing turns records into text
 * through the to_json overloads and puts a whole batch into one transaction. Reading copies a
 * value, or walks a cursor, inside a read transaction and parses the text, mostly through Reader,
 * which remembers the first error. The height and the descriptor list share a tree with the
 * address records, so a walk over that tree must step over them. A database comes from open, which
 * sets up the environment and tree handles that the other store methods use.
 */
#include "watch_only/kv_database.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"

namespace tarvenix::watch_only {
namespace {

using Json = nlohmann::ordered_json;
using bitcoin::uint256;

constexpr const char* kAddressesTree = "addresses";
constexpr const char* kTransactionsTree = "transactions";
constexpr const char* kStatsTree = "stats";
// This key and the descriptor key sit among the address records. An address key is the hex text of
// a 32-byte hash, 64 characters long, so neither name can collide with one.
constexpr std::string_view kHeightKey = "height";
constexpr std::string_view kDescriptorsKey = "desc";
constexpr std::string_view kStatsKey = "stats";

// mdb_strerror covers both LMDB's own negative codes and positive errno values, so any non-zero
// result of an mdb_ call can be passed here.
KvDatabaseError kv_error(int rc) { return {KvDatabaseError::Kind::KvError, mdb_strerror(rc)}; }
KvDatabaseError json_error(std::string text) { return {KvDatabaseError::Kind::JsonSerialization, std::move(text)}; }

// --- writing -------------------------------------------------------------------------------

std::string outpoint_text(const bitcoin::OutPoint& o) { return o.txid.to_hex() + ":" + std::to_string(o.vout); }

Json hex_array(const std::vector<uint256>& hashes) {
    Json out = Json::array();
    for (const auto& h : hashes) out.push_back(h.to_hex());
    return out;
}

// The member names and nesting are the stored format: transaction_from looks up these same names
// and treats a missing one as an error. Renaming one here alone would make new records unreadable.
Json transaction_json(const bitcoin::Transaction& tx) {
    Json inputs = Json::array();
    for (const auto& in : tx.inputs) {
        Json witness = Json::array();
        for (const auto& item : in.witness) witness.push_back(to_hex(item));
        Json j;
        j["previous_output"] = outpoint_text(in.prevout);
        j["script_sig"] = to_hex(in.script_sig.span());
        j["sequence"] = in.sequence;
        j["witness"] = std::move(witness);
        inputs.push_back(std::move(j));
    }
    Json outputs = Json::array();
    for (const auto& out : tx.outputs) {
        Json j;
        j["value"] = out.value;
        j["script_pubkey"] = to_hex(out.script_pubkey.span());
        outputs.push_back(std::move(j));
    }
    Json j;
    j["version"] = tx.version;
    j["lock_time"] = tx.lock_time;
    j["input"] = std::move(inputs);
    j["output"] = std::move(outputs);
    return j;
}

// An indent of -1 gives compact one-line text. The replace handler swaps invalid UTF-8 for the
// replacement character, where the default handler would throw in the middle of a write. Members
// come out in the order they were assigned, because Json is the ordered variant.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// --- reading -------------------------------------------------------------------------------

// Parses one JSON value, refusing an object with two equal member names (the library would
// keep the last silently).
Result<Json, KvDatabaseError> parse_json(std::string_view text) {
    // One set of names for each object currently open, innermost last. Names only clash within the
    // same object: {"a":1,"b":{"a":2}} is accepted, while {"a":1,"a":2} is refused.
    std::vector<std::unordered_set<std::string>> open_objects;
    bool repeated = false;
    std::string repeated_name;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end: open_objects.pop_back(); break;
            case Json::parse_event_t::key:
                // A key event occurs only inside an open object, so back() has a set to look at.
                // Only the first repeated name is kept for the message.
                if (!open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
                    repeated = true;
                    repeated_name = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        // Returning true keeps the value. Returning false would make the library drop it from the
        // result, so duplicates are noted here and refused after parsing.
        return true;
    };
    Json j;
    try {
        j = Json::parse(text.begin(), text.end(), callback);
    } catch (const Json::exception& e) {
        return fail(json_error(e.what()));
    }
    // Malformed text has already returned through the catch above, so a syntax error wins over a
    // repeated name found before it.
    if (repeated) return fail(json_error("duplicate field `" + repeated_name + "`"));
    return j;
}

// Typed access to the members of one object.
class Reader {
public:
    // Holds a reference to the object and the bare pointer to its description, so both must
    // outlive the reader. Callers read all the members they need and check ok() once at the end;
    // until then, a value may be just the default returned after a failure.
    explicit Reader(const Json& object, const char* what) : j_(object), what_(what) {}

    // An empty text means no failure, so each recorded error must carry a non-empty message.
    bool ok() const { return error_.empty(); }
    KvDatabaseError error() const { return json_error(error_); }

    // The base of the typed reads. After a failure it returns null without looking, which turns
    // the later reads into no-ops. A member that is present but holds JSON null still gives a
    // non-null pointer, so callers can tell it from a missing one.
    const Json* member(const char* name) {
        if (!ok()) return nullptr;
        if (!j_.is_object()) return set_error(std::string("expected an object for ") + what_);
        const auto it = j_.find(name);
        if (it == j_.end()) return set_error(std::string("missing field `") + name + "` in " + what_);
        return &*it;
    }

    template <class T>
    T unsigned_int(const char* name) {
        const Json* m = member(name);
        if (m == nullptr) return 0;
        // The parser stores non-negative integers as unsigned, so -1 and 1.0 both fail the first
        // test. The value is compared at 64 bits before it is narrowed: 4294967296 is refused for
        // a 32-bit field instead of wrapping to 0.
        if (!m->is_number_unsigned() || m->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
            wrong_type(name);
            return 0;
        }
        return static_cast<T>(m->get<std::uint64_t>());
    }

    template <class T>
    T signed_int(const char* name) {
        const Json* m = member(name);
        if (m == nullptr) return 0;
        // True for signed and unsigned integers alike, but not for floating-point numbers.
        if (!m->is_number_integer()) {
            wrong_type(name);
            return 0;
        }
        // Non-negative values are checked as unsigned first, since one above the int64 maximum
        // would change its value if read as int64. For a 32-bit target, 3000000000 exceeds
        // 2147483647 and is refused here, while -5 goes on to the signed range check below.
        if (m->is_number_unsigned()) {
            if (m->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) wrong_type(name);
            return ok() ? static_cast<T>(m->get<std::uint64_t>()) : 0;
        }
        const auto v = m->get<std::int64_t>();
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
            wrong_type(name);
            return 0;
        }
        return static_cast<T>(v);
    }

    std::string string(const char* name) {
        const Json* m = member(name);
        if (m == nullptr) return {};
        if (!m->is_string()) {
            wrong_type(name);
            return {};
        }
        return m->get<std::string>();
    }

    const Json* array(const char* name) {
        const Json* m = member(name);
        if (m == nullptr) return nullptr;
        if (!m->is_array()) return wrong_type(name);
        return m;
    }

    // The strings of an array member, each converted by `convert` (nullopt: not a valid text).
    template <class T, class F>
    std::vector<T> strings(const char* name, F&& convert) {
        std::vector<T> out;
        const Json* a = array(name);
        if (a == nullptr) return out;
        out.reserve(a->size());
        for (const auto& item : *a) {
            // Stays empty when the item is not a string, so a wrong type and a text that convert
            // refuses end in the same error.
            std::optional<T> v;
            if (item.is_string()) v = convert(item.get<std::string>());
            if (!v) {
                wrong_type(name);
                // One bad item discards the whole list; a partly filled vector is not returned.
                return {};
            }
            out.push_back(std::move(*v));
        }
        return out;
    }

    // A string member converted by `convert`.
    template <class T, class F>
    T text(const char* name, F&& convert) {
        const Json* m = member(name);
        if (m == nullptr) return T{};
        std::optional<T> v;
        if (m->is_string()) v = convert(m->get<std::string>());
        if (!v) {
            wrong_type(name);
            return T{};
        }
        return std::move(*v);
    }

    // Records a failure of a nested object.
    void nested(const KvDatabaseError& e) {
        // Copies the message of a reader used for an inner object into this one, so the caller's
        // single ok() check also covers the inner object. An earlier error is kept.
        if (ok()) error_ = e.detail();
    }

private:
    const Json* set_error(std::string text) {
        // Only the first failure is stored, so the message names the field where reading first
        // went wrong. The null result lets pointer-returning callers record and return in one
        // statement.
        if (ok()) error_ = std::move(text);
        return nullptr;
    }
    const Json* wrong_type(const char* name) {
        return set_error(std::string("invalid type or value of field `") + name + "` in " + what_);
    }

    const Json& j_;
    const char* what_;
    std::string error_;
};

std::optional<uint256> txid_from_text(const std::string& s) {
    // Exactly 64 hex digits make 32 bytes; other lengths are refused before conversion.
    if (s.size() != 64) return std::nullopt;
    return uint256::from_hex(s);
}

std::optional<Bytes> bytes_from_text(const std::string& s) { return from_hex(s); }

std::optional<ScriptHash> script_hash_from_text(const std::string& s) {
    auto bytes = from_hex(s);
    // The size is checked before the copy below, which writes as many bytes as were decoded into
    // the fixed-size hash.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    ScriptHash h;
    std::copy(bytes->begin(), bytes->end(), h.begin());
    return h;
}

std::optional<bitcoin::OutPoint> outpoint_from_text(const std::string& s) {
    // Reverses outpoint_text, which writes the txid's hex, a colon and the output index in
    // decimal.
    const auto colon = s.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto txid = txid_from_text(s.substr(0, colon));
    const std::string_view index = std::string_view(s).substr(colon + 1);
    std::uint32_t vout = 0;
    const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), vout);
    // Requiring the parse to stop at the end of the text refuses trailing characters: an index of
    // "1:2" or "1x" stops after the 1. An index of 4294967296 does not fit 32 bits and comes back
    // as a range error in ec.
    if (!txid || index.empty() || ec != std::errc{} || end != index.data() + index.size()) return std::nullopt;
    return bitcoin::OutPoint{*txid, vout};
}

Result<bitcoin::Transaction, KvDatabaseError> transaction_from(const Json& j) {
    // This reader covers the outer members, and each input and output gets one of its own. If
    // version or lock_time fails, array() returns null, both loops are skipped and that first
    // error is reported at the end.
    Reader r(j, "transaction");
    bitcoin::Transaction tx;
    tx.version = r.signed_int<std::int32_t>("version");
    tx.lock_time = r.unsigned_int<std::uint32_t>("lock_time");
    if (const Json* inputs = r.array("input")) {
        for (const auto& item : *inputs) {
            Reader in(item, "input");
            bitcoin::TxIn txin;
            txin.prevout = in.text<bitcoin::OutPoint>("previous_output", outpoint_from_text);
            txin.script_sig = bitcoin::Script(in.text<Bytes>("script_sig", bytes_from_text));
            txin.sequence = in.unsigned_int<std::uint32_t>("sequence");
            txin.witness = in.strings<Bytes>("witness", bytes_from_text);
            // Checked for each item before it is added, because the inner reader ends with the
            // iteration and its error would be lost with it.
            if (!in.ok()) return fail(in.error());
            tx.inputs.push_back(std::move(txin));
        }
    }
    if (const Json* outputs = r.array("output")) {
        for (const auto& item : *outputs) {
            Reader out(item, "output");
            bitcoin::TxOut txout;
            txout.value = out.signed_int<bitcoin::Amount>("value");
            txout.script_pubkey = bitcoin::Script(out.text<Bytes>("script_pubkey", bytes_from_text));
            if (!out.ok()) return fail(out.error());
            tx.outputs.push_back(std::move(txout));
        }
    }
    if (!r.ok()) return fail(r.error());
    return tx;
}

Result<MerkleProof, KvDatabaseError> proof_from(const Json& j) {
    Reader r(j, "merkle proof");
    MerkleProof proof;
    proof.target = r.text<uint256>("target", txid_from_text);
    proof.pos = r.unsigned_int<std::uint64_t>("pos");
    proof.hashes = r.strings<uint256>("hashes", txid_from_text);
    if (!r.ok()) return fail(r.error());
    return proof;
}

// Reads 32 bytes whatever the key's length, so the caller must check mv_size first, as
// list_transactions does. memcpy is used because LMDB does not promise any alignment for the key.
bitcoin::uint256 txid_key(const MDB_val& key) {
    uint256 id;
    std::memcpy(id.bytes.data(), key.mv_data, 32);
    return id;
}

// Borrows the bytes without copying, so the text must live until the LMDB call is done. The
// const_cast is there only because MDB_val has a non-const pointer; the get and put calls here do
// not write through it.
MDB_val val_of(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

}  // namespace

std::string KvDatabaseError::to_string() const {
    switch (kind_) {
        case Kind::KvError: return "kv error: " + detail_;
        case Kind::JsonSerialization: return "JSON error: " + detail_;
        case Kind::WalletNotInitialized: return "The wallet is not initialized";
        case Kind::DeserializeError: return "Error whilst deserilializing: " + detail_;
        case Kind::TransactionNotFound: return "The requested transaction was not found in the database";
    }
    return {};
}

std::string to_json(const CachedAddress& a) {
    Json utxos = Json::array();
    for (const auto& o : a.utxos) utxos.push_back(outpoint_text(o));
    Json j;
    j["script_hash"] = to_hex(a.script_hash);
    j["balance"] = a.balance;
    j["script"] = to_hex(a.script.span());
    j["transactions"] = hex_array(a.transactions);
    j["utxos"] = std::move(utxos);
    return dump(j);
}

std::string to_json(const CachedTransaction& t) {
    Json j;
    j["tx"] = transaction_json(t.tx);
    j["height"] = t.height;
    if (t.merkle_block) {
        Json p;
        p["target"] = t.merkle_block->target.to_hex();
        p["pos"] = t.merkle_block->pos;
        p["hashes"] = hex_array(t.merkle_block->hashes);
        j["merkle_block"] = std::move(p);
    } else {
        // The member is written even without a proof. The reader takes null as "no proof" but
        // reports an error when merkle_block is absent.
        j["merkle_block"] = nullptr;
    }
    j["hash"] = t.hash.to_hex();
    j["position"] = t.position;
    return dump(j);
}

std::string to_json(const Stats& s) {
    Json j;
    j["address_count"] = s.address_count;
    j["transaction_count"] = s.transaction_count;
    j["utxo_count"] = s.utxo_count;
    j["cache_height"] = s.cache_height;
    j["txo_count"] = s.txo_count;
    j["balance"] = s.balance;
    j["derivation_index"] = s.derivation_index;
    return dump(j);
}

std::string to_json(const std::vector<std::string>& descriptors) { return dump(Json(descriptors)); }

Result<CachedAddress, KvDatabaseError> cached_address_from_json(std::string_view text) {
    TVX_TRY(j, parse_json(text));
    Reader r(j, "cached address");
    CachedAddress a;
    a.script_hash = r.text<ScriptHash>("script_hash", script_hash_from_text);
    a.balance = r.unsigned_int<std::uint64_t>("balance");
    a.script = bitcoin::Script(r.text<Bytes>("script", bytes_from_text));
    a.transactions = r.strings<uint256>("transactions", txid_from_text);
    a.utxos = r.strings<bitcoin::OutPoint>("utxos", outpoint_from_text);
    // Checks all the reads above together; before this point the fields may hold defaults left by
    // a failed read.
    if (!r.ok()) return fail(r.error());
    return a;
}

Result<CachedTransaction, KvDatabaseError> cached_transaction_from_json(std::string_view text) {
    TVX_TRY(j, parse_json(text));
    Reader r(j, "cached transaction");
    CachedTransaction t;
    if (const Json* tx = r.member("tx")) {
        auto parsed = transaction_from(*tx);
        if (parsed) t.tx = std::move(*parsed);
        else r.nested(parsed.error());
    }
    t.height = r.unsigned_int<std::uint32_t>("height");
    // Null is a valid value here and leaves merkle_block unset, so it must be tested before
    // proof_from, which would refuse it as not being an object.
    if (const Json* proof = r.member("merkle_block"); proof != nullptr && !proof->is_null()) {
        auto parsed = proof_from(*proof);
        if (parsed) t.merkle_block = std::move(*parsed);
        else r.nested(parsed.error());
    }
    t.hash = r.text<uint256>("hash", txid_from_text);
    t.position = r.unsigned_int<std::uint32_t>("position");
    if (!r.ok()) return fail(r.error());
    return t;
}

Result<Stats, KvDatabaseError> stats_from_json(std::string_view text) {
    TVX_TRY(j, parse_json(text));
    Reader r(j, "stats");
    Stats s;
    s.address_count = r.unsigned_int<std::size_t>("address_count");
    s.transaction_count = r.unsigned_int<std::size_t>("transaction_count");
    s.utxo_count = r.unsigned_int<std::size_t>("utxo_count");
    s.cache_height = r.unsigned_int<std::uint32_t>("cache_height");
    s.txo_count = r.unsigned_int<std::size_t>("txo_count");
    s.balance = r.unsigned_int<std::uint64_t>("balance");
    s.derivation_index = r.unsigned_int<std::uint32_t>("derivation_index");
    if (!r.ok()) return fail(r.error());
    return s;
}

Result<std::vector<std::string>, KvDatabaseError> descriptors_from_json(std::string_view text) {
    TVX_TRY(j, parse_json(text));
    // The top level is an array, not an object, so Reader does not apply and the types are checked
    // by hand.
    if (!j.is_array()) return fail(json_error("expected an array of descriptors"));
    std::vector<std::string> out;
    for (const auto& item : j) {
        if (!item.is_string()) return fail(json_error("expected a descriptor string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// --- the store -----------------------------------------------------------------------------

// A read-only transaction, aborted when it goes out of scope.
class KvDatabase::ReadTxn {
public:
    // A constructor cannot return the LMDB code, so it is kept for status(), which must be checked
    // to be 0 before get() is used.
    explicit ReadTxn(MDB_env* env) { rc_ = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_); }
    ~ReadTxn() {
        // Only a transaction that began may be ended. Aborting loses nothing, as a read-only
        // transaction has no changes to keep.
        if (rc_ == 0) mdb_txn_abort(txn_);
    }
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
    int status() const { return rc_; }
    MDB_txn* get() const { return txn_; }

private:
    MDB_txn* txn_ = nullptr;
    int rc_ = 0;
};

namespace {

// A cursor over one tree, closed when it goes out of scope.
class Cursor {
public:
    Cursor(MDB_txn* txn, MDB_dbi dbi) { rc_ = mdb_cursor_open(txn, dbi, &cursor_); }
    ~Cursor() {
        // LMDB does not close the cursors of a read-only transaction when it ends, so this has to
        // be done explicitly. Callers declare the cursor after its ReadTxn, so it is closed first.
        if (rc_ == 0) mdb_cursor_close(cursor_);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    int status() const { return rc_; }
    // Calls `f(key, value)` for every entry in key order; the first error of `f` ends the walk.
    template <class F>
    Result<void, KvDatabaseError> for_each(F&& f) {
        // LMDB points these into its own memory map. The callback must copy what it wants to keep,
        // since the pointers are valid only while the transaction is open.
        MDB_val key, value;
        int rc = mdb_cursor_get(cursor_, &key, &value, MDB_FIRST);
        while (rc == 0) {
            TVX_TRY_VOID(f(key, value));
            rc = mdb_cursor_get(cursor_, &key, &value, MDB_NEXT);
        }
        // MDB_NOTFOUND is the normal end of the walk. An empty tree gives it on MDB_FIRST, so the
        // walk succeeds without calling f.
        if (rc != MDB_NOTFOUND) return fail(kv_error(rc));
        return {};
    }

private:
    MDB_cursor* cursor_ = nullptr;
    int rc_ = 0;
};

// The counterpart of val_of: it borrows LMDB's memory, so the view must not be used after the
// transaction has ended.
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

}  // namespace

Result<std::unique_ptr<KvDatabase>, KvDatabaseError> KvDatabase::open(const std::filesystem::path& directory,
                                                                       std::size_t map_size) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return fail(KvDatabaseError(KvDatabaseError::Kind::KvError, ec.message()));
    // Owning the object from here on means each later failure return destroys it, and its
    // destructor closes the environment.
    auto db = std::make_unique<KvDatabase>(Token{});
    if (int rc = mdb_env_create(&db->env_); rc != 0) {
        // Creation failed, so there is no environment; null tells the destructor not to close one.
        db->env_ = nullptr;
        return fail(kv_error(rc));
    }
    // The three named trees need three slots, and LMDB accepts this setting only before the
    // environment is opened. map_size is the upper limit of the data file; writes beyond it fail.
    int rc = mdb_env_set_maxdbs(db->env_, 3);
    if (rc == 0) rc = mdb_env_set_mapsize(db->env_, map_size);
    // Readers come from several runtime threads, so their slots must not be tied to threads.
    if (rc == 0) rc = mdb_env_open(db->env_, directory.c_str(), MDB_NOTLS, 0644);
    if (rc != 0) return fail(kv_error(rc));
    // Creating trees needs a write transaction. All three are opened in one, so a failure on any
    // of them aborts the creation of the others too.
    MDB_txn* txn = nullptr;
    if (rc = mdb_txn_begin(db->env_, nullptr, 0, &txn); rc != 0) return fail(kv_error(rc));
    for (auto [name, dbi] : {std::pair{kAddressesTree, &db->addresses_}, std::pair{kTransactionsTree, &db->transactions_},
                             std::pair{kStatsTree, &db->stats_}}) {
        if (rc = mdb_dbi_open(txn, name, MDB_CREATE, dbi); rc != 0) {
            mdb_txn_abort(txn);
            return fail(kv_error(rc));
        }
    }
    // The tree handles become usable by other transactions once this commit succeeds. LMDB frees
    // the transaction even when the commit fails, so no abort follows.
    if (rc = mdb_txn_commit(txn); rc != 0) return fail(kv_error(rc));
    return db;
}

KvDatabase::~KvDatabase() {
    // LMDB requires all transactions and cursors to be finished by now, so no other thread may
    // still be using the database.
    if (env_ != nullptr) mdb_env_close(env_);
}

Result<std::optional<std::string>, KvDatabaseError> KvDatabase::get(MDB_dbi dbi, std::string_view key) const {
    ReadTxn txn(env_);
    if (txn.status() != 0) return fail(kv_error(txn.status()));
    MDB_val k = val_of(key), v;
    const int rc = mdb_get(txn.get(), dbi, &k, &v);
    // A missing key is not an error here: the empty optional lets each caller decide what absence
    // means.
    if (rc == MDB_NOTFOUND) return std::optional<std::string>();
    if (rc != 0) return fail(kv_error(rc));
    // Copied into a string because v points into the map, and txn ends when this function returns.
    return std::optional<std::string>(std::string(view(v)));
}

Result<std::vector<CachedAddress>, KvDatabaseError> KvDatabase::load() const {
    ReadTxn txn(env_);
    if (txn.status() != 0) return fail(kv_error(txn.status()));
    Cursor cursor(txn.get(), addresses_);
    if (cursor.status() != 0) return fail(kv_error(cursor.status()));
    std::vector<CachedAddress> out;
    // Any error from the callback ends the load, so one unreadable record fails the whole call
    // instead of leaving an address out unnoticed. The results follow the order of the hex keys.
    TVX_TRY_VOID(cursor.for_each([&](const MDB_val& key, const MDB_val& value) -> Result<void, KvDatabaseError> {
        const auto name = view(key);
        // These two entries hold no address record; parsing them as one would fail the load.
        if (name == kHeightKey || name == kDescriptorsKey) return {};
        TVX_TRY(address, cached_address_from_json(view(value)));
        // The key is the script hash's text: a record under another key is not the wallet's.
        if (to_hex(address.script_hash) != name)
            return fail(json_error("address record stored under another key"));
        out.push_back(std::move(address));
        return {};
    }));
    return out;
}

Result<std::vector<bitcoin::uint256>, KvDatabaseError> KvDatabase::list_transactions() const {
    ReadTxn txn(env_);
    if (txn.status() != 0) return fail(kv_error(txn.status()));
    Cursor cursor(txn.get(), transactions_);
    if (cursor.status() != 0) return fail(kv_error(cursor.status()));
    std::vector<uint256> out;
    TVX_TRY_VOID(cursor.for_each([&](const MDB_val& key, const MDB_val&) -> Result<void, KvDatabaseError> {
        // Transaction keys are the raw 32 bytes of the hash, not hex text as for addresses.
        // txid_key copies that many without checking.
        if (key.mv_size != 32)
            return fail(KvDatabaseError(KvDatabaseError::Kind::DeserializeError, "transaction key is not 32 bytes"));
        out.push_back(txid_key(key));
        return {};
    }));
    return out;
}

Result<Stats, KvDatabaseError> KvDatabase::get_stats() const {
    TVX_TRY(value, get(stats_, kStatsKey));
    if (!value) return fail(KvDatabaseError(KvDatabaseError::Kind::TransactionNotFound));
    return stats_from_json(*value);
}

Result<std::vector<std::string>, KvDatabaseError> KvDatabase::get_descriptors() const {
    TVX_TRY(value, get(addresses_, kDescriptorsKey));
    // No stored list reads as an empty one, which lets save_descriptor add the first descriptor
    // without a special case.
    if (!value) return std::vector<std::string>{};
    return descriptors_from_json(*value);
}

Result<CachedTransaction, KvDatabaseError> KvDatabase::get_transaction(const bitcoin::uint256& txid) const {
    // Must use the same raw key form as write; the hex text of the txid would find nothing.
    TVX_TRY(value, get(transactions_, std::string_view(reinterpret_cast<const char*>(txid.data()), 32)));
    if (!value) return fail(KvDatabaseError(KvDatabaseError::Kind::TransactionNotFound));
    return cached_transaction_from_json(*value);
}

Result<std::uint32_t, KvDatabaseError> KvDatabase::get_cache_height() const {
    TVX_TRY(value, get(addresses_, kHeightKey));
    // An absent height is reported as an uninitialized wallet, which keeps it apart from a stored
    // height of 0.
    if (!value) return fail(KvDatabaseError(KvDatabaseError::Kind::WalletNotInitialized));
    if (value->size() < 4)
        return fail(KvDatabaseError(KvDatabaseError::Kind::DeserializeError, "unexpected end of height value"));
    if (value->size() > 4)
        return fail(KvDatabaseError(KvDatabaseError::Kind::DeserializeError, "trailing bytes after height value"));
    std::uint32_t h = 0;
    // Rebuilds the little-endian value from its last byte down. The bytes 00 35 0c 00 give 0,
    // 0x0c, 0x0c35 and then 0x0c3500, which is 800000. The cast to an unsigned byte stops a
    // negative char from setting the higher bits.
    for (int i = 3; i >= 0; --i) h = h << 8 | static_cast<std::uint8_t>((*value)[static_cast<std::size_t>(i)]);
    return h;
}

Result<void, KvDatabaseError> KvDatabase::set_cache_height(std::uint32_t height) {
    // Lowest byte first, spelled out by shifts so that the stored form does not depend on the
    // machine. It must stay four bytes, as get_cache_height refuses any other size.
    const char bytes[4] = {static_cast<char>(height), static_cast<char>(height >> 8), static_cast<char>(height >> 16),
                           static_cast<char>(height >> 24)};
    // The height is committed in a transaction of its own, so it is not atomic with a batch passed
    // to write.
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return fail(kv_error(rc));
    MDB_val k = val_of(kHeightKey), v = val_of(std::string_view(bytes, 4));
    if (int rc = mdb_put(txn, addresses_, &k, &v, 0); rc != 0) {
        mdb_txn_abort(txn);
        return fail(kv_error(rc));
    }
    if (int rc = mdb_txn_commit(txn); rc != 0) return fail(kv_error(rc));
    return {};
}

Result<void, KvDatabaseError> KvDatabase::write(const WalletWrite& batch) {
    if (batch.empty()) return {};
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return fail(kv_error(rc));
    // Returns the LMDB code instead of failing at once, so that the single abort below handles
    // each error. Temporary strings passed as key or value last until the call returns, and
    // mdb_put has copied them by then. Flag 0 overwrites an existing record.
    auto put = [&](MDB_dbi dbi, std::string_view key, const std::string& value) {
        MDB_val k = val_of(key), v = val_of(value);
        return mdb_put(txn, dbi, &k, &v, 0);
    };
    int rc = 0;
    for (const auto& t : batch.transactions) {
        // The first failing put stops this loop, and the same test makes the later steps do
        // nothing, so rc still holds that first error when it is reported.
        if (rc != 0) break;
        rc = put(transactions_, std::string_view(reinterpret_cast<const char*>(t.hash.data()), 32), to_json(t));
    }
    for (const auto& a : batch.addresses) {
        if (rc != 0) break;
        rc = put(addresses_, to_hex(a.script_hash), to_json(a));
    }
    // Replaces the whole stored list, so a batch has to carry every descriptor to be kept, not
    // just the new ones.
    if (rc == 0 && batch.descriptors) rc = put(addresses_, kDescriptorsKey, to_json(*batch.descriptors));
    if (rc == 0 && batch.stats) rc = put(stats_, kStatsKey, to_json(*batch.stats));
    if (rc != 0) {
        // Drops the puts that had already succeeded, so the database never shows part of a batch.
        mdb_txn_abort(txn);
        return fail(kv_error(rc));
    }
    // The commit syncs the data file: the batch is on disk when this returns.
    if (rc = mdb_txn_commit(txn); rc != 0) return fail(kv_error(rc));
    return {};
}

// --- single-record writes of the interface ----------------------------------------------------

Result<void, KvDatabaseError> AddressCacheDatabase::save(const CachedAddress& address) {
    WalletWrite batch;
    // Each single-record save builds a batch of one and hands it to write, so every call costs its
    // own commit. Several records that must appear together belong in one WalletWrite.
    batch.addresses.push_back(address);
    return write(batch);
}

Result<void, KvDatabaseError> AddressCacheDatabase::save_stats(const Stats& stats) {
    WalletWrite batch;
    batch.stats = stats;
    return write(batch);
}

Result<void, KvDatabaseError> AddressCacheDatabase::save_transaction(const CachedTransaction& tx) {
    WalletWrite batch;
    batch.transactions.push_back(tx);
    return write(batch);
}

Result<void, KvDatabaseError> AddressCacheDatabase::save_descriptor(const std::string& descriptor) {
    // Reads the current list first because write replaces it as a whole. If that read fails,
    // nothing is written. The text is appended without comparing it with the others, so saving the
    // same descriptor twice stores it twice.
    TVX_TRY(descriptors, get_descriptors());
    descriptors.push_back(descriptor);
    WalletWrite batch;
    batch.descriptors = std::move(descriptors);
    return write(batch);
}

}  // namespace tarvenix::watch_only
