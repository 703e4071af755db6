/*
 * Decodes Bitcoin transactions from bytes and writes them back, with or without witness data.
 * Decoding runs through read_transaction, which places lists, scripts and witnesses in buffers of
 * their own or in a block's arena and reports bad input through the reader's error state. Writing
 * runs through write_transaction, a template that serves byte output, hashing and size counting,
 * so ids and sizes follow the serialized layout. A witness is kept as one encoded buffer, an item
 * count followed by length-prefixed items, which its methods walk or edit directly.
 */
#include "bitcoin/transaction.hpp"

#include <stdexcept>

#include "bitcoin/hash.hpp"

namespace tarvenix::bitcoin {

namespace {
// Smallest encodings, used to bound counts by the bytes left: an input is 41 bytes, an
// output 9, a witness item 1.
constexpr std::size_t kMinInputSize = 41;
constexpr std::size_t kMinOutputSize = 9;

// Where decoded lists, scripts and witnesses go: buffers of their own, or a block's arena.
class Placement {
public:
    explicit Placement(const ArenaRef* arena) : arena_(arena) {}

    template <class T>
    void list(ArenaVector<T>& list, std::size_t n) const {
        if (arena_)
            list.assign_in_arena(arena_->share_unpublished(), n);
        else
            list.resize(n);
    }
    // In the arena case the bytes are copied into the arena and out borrows that copy, so out
    // depends on the arena's memory and not on the reader's input.
    void bytes(ByteString& out, ByteSpan bytes) const {
        if (arena_)
            out.borrow((*arena_)->copy(bytes), bytes.size());
        else
            out.assign(bytes);
    }
    void witness(Witness& out, ByteSpan serialized) const {
        if (arena_)
            out.borrow((*arena_)->copy(serialized), serialized.size());
        else
            out = Witness::from_serialized(serialized);
    }

private:
    // Null selects owned buffers. Only the address is kept, so the ArenaRef has to outlive this
    // object.
    const ArenaRef* arena_;
};

// A CompactSize length and that many bytes, as ByteReader::var_bytes reads them.
ByteSpan read_var_bytes(ByteReader& r) {
    const std::uint64_t n = r.length();
    return r.take(static_cast<std::size_t>(n));
}

void read_inputs(ByteReader& r, ArenaVector<TxIn>& inputs, const Placement& place) {
    // With 82 bytes left the bound is 82 / 41 = 2 inputs, so a huge count cannot cause a huge
    // allocation.
    place.list(inputs, r.length(kMaxCompactSize, kMinInputSize));
    for (auto& in : inputs) {
        in.prevout = OutPoint::read(r);
        place.bytes(in.script_sig.bytes(), read_var_bytes(r));
        in.sequence = r.u32();
        // Stops at the first failure; the list keeps its full length, with later entries still in
        // their initial state.
        if (!r.ok()) return;
    }
}

void read_outputs(ByteReader& r, ArenaVector<TxOut>& outputs, const Placement& place) {
    place.list(outputs, r.length(kMaxCompactSize, kMinOutputSize));
    for (auto& out : outputs) {
        out.value = r.i64();
        place.bytes(out.script_pubkey.bytes(), read_var_bytes(r));
        if (!r.ok()) return;
    }
}

// Walks the items just to find where they end, then stores the whole run, count included, in one
// go.
void read_witness(ByteReader& r, Witness& witness, const Placement& place) {
    const ByteSpan from = r.rest();
    const std::size_t start = r.position();
    const std::uint64_t items = r.length(kMaxCompactSize, 1);
    for (std::uint64_t i = 0; i < items && r.ok(); ++i) read_var_bytes(r);
    // A count of zero stores nothing, so an input without witness items stays empty() and
    // has_witness can rely on that.
    if (r.ok() && items != 0) place.witness(witness, from.first(r.position() - start));
}

void read_transaction(ByteReader& r, Transaction& tx, const Placement& place) {
    tx.version = r.i32();
    read_inputs(r, tx.inputs, place);
    bool witness = false;
    if (r.ok() && tx.inputs.empty()) {
        // An empty input list is the BIP144 marker; the flag byte follows.
        const std::uint8_t flag = r.u8();
        // A zero here is no flag but the output count of a transaction with neither inputs nor
        // outputs, so both lists stay empty and the lock time follows.
        if (flag != 0) {
            if (flag != 1) r.set_error(DecodeError::InvalidData);
            witness = true;
            read_inputs(r, tx.inputs, place);
            read_outputs(r, tx.outputs, place);
        }
    } else {
        read_outputs(r, tx.outputs, place);
    }
    // Witnesses follow the outputs, one for each input in input order, with no count of how many
    // there are.
    if (witness && r.ok()) {
        for (auto& in : tx.inputs) {
            read_witness(r, in.witness, place);
            if (!r.ok()) break;
        }
        // A witness flag with all witnesses empty is not a valid encoding.
        if (r.ok() && !tx.has_witness()) r.set_error(DecodeError::InvalidData);
    }
    tx.lock_time = r.u32();
}
}  // namespace

namespace {
// A CompactSize at `at` (already checked when it was decoded or written), and where the
// bytes after it start.
std::pair<std::size_t, const std::uint8_t*> compact_at(const std::uint8_t* at) {
    const std::uint8_t first = at[0];
    if (first < 0xfd) return {first, at + 1};
    // The first byte tells how many little-endian bytes follow. For fd 03 02, n is 2, the loop
    // reads 02 then 03 to give 0x0203 = 515, and the data starts at at + 3.
    const int n = first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
    std::uint64_t v = 0;
    for (int i = n; i >= 1; --i) v = (v << 8) | at[i];
    return {static_cast<std::size_t>(v), at + 1 + n};
}

void append_compact(ByteString& out, std::uint64_t v) {
    std::uint8_t b[9];
    const std::size_t n = encode_compact_size(v, b);
    out.insert(out.end(), b, b + n);
}
}  // namespace

// Returns a view into the witness buffer, so editing the witness can leave it dangling.
WitnessItem Witness::const_iterator::operator*() const {
    const auto [len, bytes] = compact_at(at_);
    return ByteSpan(bytes, len);
}

Witness::const_iterator& Witness::const_iterator::operator++() {
    const auto [len, bytes] = compact_at(at_);
    // The iterator rests on an item's length prefix; skipping prefix and data lands on the next
    // prefix.
    at_ = bytes + len;
    return *this;
}

Witness::Witness(std::initializer_list<ByteSpan> items) {
    for (ByteSpan item : items) push_back(item);
}

Witness::Witness(const std::vector<Bytes>& items) {
    for (const Bytes& item : items) push_back(item);
}

// Takes the bytes unchecked, so they must already form a complete witness, as read_witness makes
// sure by walking them first.
Witness Witness::from_serialized(ByteSpan serialized) {
    Witness w;
    w.encoded_.assign(serialized);
    return w;
}

std::size_t Witness::size() const { return empty() ? 0 : compact_at(encoded_.data()).first; }

Witness::const_iterator Witness::begin() const {
    return const_iterator(empty() ? encoded_.data() : compact_at(encoded_.data()).second);
}

ByteSpan Witness::encoded() const {
    // An input without items still takes one byte on the wire, a count of zero, though its buffer
    // is empty.
    static constexpr std::uint8_t kNoItems[1] = {0};
    return empty() ? ByteSpan(kNoItems) : encoded_.span();
}

WitnessItem Witness::at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("Witness::at");
    return (*this)[i];
}

// Rewrites the leading count and leaves the items alone; the caller must make the items match.
void Witness::set_count(std::size_t count) {
    const std::size_t old_len = empty() ? 0 : compact_size_len(size());
    std::uint8_t b[9];
    const std::size_t n = encode_compact_size(count, b);
    // Same prefix length, so overwriting is enough. Going from 252 to 253 items grows the prefix
    // from one byte to three and takes the slower path below, which shifts the items.
    if (n == old_len) {
        std::copy(b, b + n, encoded_.begin());
        return;
    }
    encoded_.erase(encoded_.begin(), encoded_.begin() + old_len);
    encoded_.insert(encoded_.begin(), b, b + n);
}

namespace {
// An item in its encoded form, copied (so it may come from the witness it goes into).
ByteString encode_item(ByteSpan item) {
    ByteString out;
    append_compact(out, item.size());
    out.insert(out.end(), item.begin(), item.end());
    return out;
}
}  // namespace

void Witness::push_back(ByteSpan item) {
    const ByteString entry = encode_item(item);
    set_count(size() + 1);
    encoded_.insert(encoded_.end(), entry.begin(), entry.end());
}

// Replaces one entry, prefix and data, and leaves the count as it is. The index is not checked
// here.
void Witness::set(std::size_t i, ByteSpan item) {
    const ByteString entry = encode_item(item);
    const WitnessItem old = (*this)[i];
    // The prefix length is recomputed from the item size, which relies on the shortest encoding.
    // In 02 01 aa 02 bb cc, item 1 has its data at offset 4, so from is 3 and to is 6.
    const auto from = static_cast<std::size_t>(old.data() - encoded_.data()) - compact_size_len(old.size());
    const auto to = static_cast<std::size_t>(old.data() - encoded_.data()) + old.size();
    encoded_.erase(encoded_.begin() + from, encoded_.begin() + to);
    encoded_.insert(encoded_.begin() + from, entry.begin(), entry.end());
}

bool Transaction::has_witness() const {
    for (const auto& in : inputs)
        if (!in.witness.empty()) return true;
    return false;
}

namespace {
template <class W>
void write_transaction(W& w, const Transaction& tx, bool with_witness) {
    // Without witness items the plain layout is used even when a witness is asked for, so wtxid()
    // then equals txid() and total_size() equals base_size().
    const bool witness = with_witness && tx.has_witness();
    w.i32(tx.version);
    if (witness) {
        w.u8(0x00);  // marker
        w.u8(0x01);  // flag
    }
    w.compact_size(tx.inputs.size());
    for (const auto& in : tx.inputs) {
        in.prevout.serialize(w);
        w.var_bytes(in.script_sig.bytes());
        w.u32(in.sequence);
    }
    w.compact_size(tx.outputs.size());
    for (const auto& out : tx.outputs) out.serialize(w);
    if (witness) {
        for (const auto& in : tx.inputs) {
            w.bytes(in.witness.encoded());
        }
    }
    w.u32(tx.lock_time);
}
}  // namespace

void Transaction::serialize(ByteWriter& w, bool with_witness) const { write_transaction(w, *this, with_witness); }

Bytes Transaction::serialize(bool with_witness) const { return serialize_to_bytes(*this, with_witness); }

// Returns whatever was decoded, even after an error; the caller has to check r.ok() before using
// it.
Transaction Transaction::read(ByteReader& r) {
    Transaction tx;
    read_transaction(r, tx, Placement(nullptr));
    return tx;
}

void Transaction::read(ByteReader& r, Transaction& tx, const ArenaRef& ref) { read_transaction(r, tx, Placement(&ref)); }

Result<Transaction, DecodeError> decode_transaction(ByteSpan bytes) {
    return decode_all<Transaction>(bytes, [](ByteReader& r) { return Transaction::read(r); });
}

namespace {
uint256 hash_of(const Transaction& tx, bool with_witness) {
    HashWriter w;
    write_transaction(w, tx, with_witness);
    return w.sha256d();
}

std::size_t size_of(const Transaction& tx, bool with_witness) {
    SizeCounter c;
    write_transaction(c, tx, with_witness);
    return c.size();
}
}  // namespace

uint256 Transaction::txid() const { return hash_of(*this, false); }

uint256 Transaction::wtxid() const { return hash_of(*this, true); }

std::size_t Transaction::base_size() const { return size_of(*this, false); }

std::size_t Transaction::total_size() const { return size_of(*this, true); }

}  // namespace tarvenix::bitcoin
