// Transactions with BIP144 witness serialization.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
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

using Witness = std::vector<Bytes>;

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
    std::vector<TxIn> inputs;
    std::vector<TxOut> outputs;
    std::uint32_t lock_time = 0;

    bool has_witness() const;
    bool is_coinbase() const { return inputs.size() == 1 && inputs[0].prevout.is_null(); }

    // Consensus encoding; with_witness selects the BIP144 form when any input has witness data.
    void serialize(ByteWriter& w, bool with_witness = true) const;
    Bytes serialize(bool with_witness = true) const;
    // Reads one transaction (witness form allowed). A witness marker with no witness data,
    // as Bitcoin Core's reader, is invalid data.
    static Transaction read(ByteReader& r);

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
