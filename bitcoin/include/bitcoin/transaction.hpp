// Transactions with BIP144 witness serialization.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/arena.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/serialize.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::bitcoin {

using Amount = std::int64_t;  // satoshis
inline constexpr Amount kCoin = 100'000'000;
inline constexpr Amount kMaxMoney = 21'000'000 * kCoin;
inline constexpr int kWitnessScaleFactor = 4;

struct OutPoint {
    uint256 txid;
    std::uint32_t vout = 0;

    static constexpr std::uint32_t kNullIndex = 0xffffffff;
    bool is_null() const { return vout == kNullIndex && txid.is_zero(); }
    template <class W>
    void serialize(W& w) const {
        w.hash(txid);
        w.u32(vout);
    }
    static OutPoint read(ByteReader& r) {
        OutPoint o;
        o.txid = r.hash();
        o.vout = r.u32();
        return o;
    }
    auto operator<=>(const OutPoint&) const = default;
};

struct OutPointHasher {
    std::size_t operator()(const OutPoint& o) const noexcept {
        return Uint256Hasher{}(o.txid) ^ (static_cast<std::size_t>(o.vout) * 0x9e3779b97f4a7c15ULL);
    }
};

// One witness item: a view of its bytes in the witness, which converts to a byte vector.
class WitnessItem : public ByteSpan {
public:
    WitnessItem() = default;
    WitnessItem(ByteSpan bytes) : ByteSpan(bytes) {}
    operator Bytes() const { return Bytes(begin(), end()); }
    friend bool operator==(WitnessItem a, ByteSpan b) { return std::ranges::equal(a, b); }
};

// The witness of an input, kept in its serialized form: the item count, then each item's
// CompactSize length and bytes. No items is an empty buffer.
class Witness {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = WitnessItem;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = WitnessItem;

        const_iterator() = default;
        explicit const_iterator(const std::uint8_t* at) : at_(at) {}
        WitnessItem operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        friend bool operator==(const_iterator, const_iterator) = default;

    private:
        const std::uint8_t* at_ = nullptr;
    };
    using iterator = const_iterator;
    using value_type = WitnessItem;
    using size_type = std::size_t;

    Witness() = default;
    Witness(std::initializer_list<ByteSpan> items);
    Witness(const std::vector<Bytes>& items);

    // Makes the witness the `size` bytes of a serialized witness of at least one item at
    // `serialized`, in a block's storage that outlives it.
    void borrow(std::uint8_t* serialized, std::size_t size) { encoded_.borrow(serialized, size); }
    // A copy of a serialized witness.
    static Witness from_serialized(ByteSpan serialized);

    std::size_t size() const;
    bool empty() const { return encoded_.empty(); }
    const_iterator begin() const;
    const_iterator end() const { return const_iterator(encoded_.data() + encoded_.size()); }
    WitnessItem operator[](std::size_t i) const { return *std::next(begin(), static_cast<std::ptrdiff_t>(i)); }
    WitnessItem at(std::size_t i) const;
    WitnessItem front() const { return *begin(); }
    WitnessItem back() const { return (*this)[size() - 1]; }
    // The serialized witness (a single zero byte when it has no items).
    ByteSpan encoded() const;
    operator std::vector<Bytes>() const { return std::vector<Bytes>(begin(), end()); }

    void push_back(ByteSpan item);
    void clear() { encoded_.clear(); }
    // Replaces item i.
    void set(std::size_t i, ByteSpan item);

    friend bool operator==(const Witness&, const Witness&) = default;

private:
    void set_count(std::size_t count);

    ByteString encoded_;
};

struct TxIn {
    OutPoint prevout;
    Script script_sig;
    std::uint32_t sequence = 0xffffffff;
    Witness witness;

    static constexpr std::uint32_t kFinalSequence = 0xffffffff;
    friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
    Amount value = 0;
    Script script_pubkey;

    template <class W>
    void serialize(W& w) const {
        w.i64(value);
        w.var_bytes(script_pubkey.bytes());
    }
    static TxOut read(ByteReader& r) {
        TxOut o;
        o.value = r.i64();
        o.script_pubkey = Script(r.var_bytes());
        return o;
    }
    friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct Transaction {
    std::int32_t version = 2;
    ArenaVector<TxIn> inputs;
    ArenaVector<TxOut> outputs;
    std::uint32_t lock_time = 0;

    bool has_witness() const;
    bool is_coinbase() const { return inputs.size() == 1 && inputs[0].prevout.is_null(); }

    // Consensus encoding; with_witness selects the BIP144 form when any input has witness data.
    void serialize(ByteWriter& w, bool with_witness = true) const;
    Bytes serialize(bool with_witness = true) const;
    // Reads one transaction (witness form allowed). A witness marker with no witness data,
    // as Bitcoin Core's reader, is invalid data.
    static Transaction read(ByteReader& r);
    // The same, with the lists, scripts and witnesses in `arena` (held through `ref`).
    static void read(ByteReader& r, Transaction& tx, const ArenaRef& ref);

    // Hashes of the form without witness and of the full form, streamed (nothing is built).
    uint256 txid() const;
    uint256 wtxid() const;
    std::size_t base_size() const;
    std::size_t total_size() const;
    std::size_t weight() const { return base_size() * (kWitnessScaleFactor - 1) + total_size(); }
    std::size_t vsize() const { return (weight() + kWitnessScaleFactor - 1) / kWitnessScaleFactor; }

    friend bool operator==(const Transaction&, const Transaction&) = default;
};

Result<Transaction, DecodeError> decode_transaction(ByteSpan bytes);

}  // namespace tarvenix::bitcoin
