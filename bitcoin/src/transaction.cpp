#include "bitcoin/transaction.hpp"

#include "bitcoin/hash.hpp"

namespace tarvenix::bitcoin {

namespace {
// Smallest encodings, used to bound counts by the bytes left: an input is 41 bytes, an
// output 9, a witness item 1.
constexpr std::size_t kMinInputSize = 41;
constexpr std::size_t kMinOutputSize = 9;

void read_inputs(ByteReader& r, std::vector<TxIn>& inputs) {
    const std::uint64_t n = r.length(kMaxCompactSize, kMinInputSize);
    inputs.resize(n);
    for (auto& in : inputs) {
        in.prevout = OutPoint::read(r);
        in.script_sig = Script(r.var_bytes());
        in.sequence = r.u32();
        if (!r.ok()) return;
    }
}

void read_outputs(ByteReader& r, std::vector<TxOut>& outputs) {
    const std::uint64_t n = r.length(kMaxCompactSize, kMinOutputSize);
    outputs.resize(n);
    for (auto& out : outputs) {
        out = TxOut::read(r);
        if (!r.ok()) return;
    }
}
}  // namespace

bool Transaction::has_witness() const {
    for (const auto& in : inputs)
        if (!in.witness.empty()) return true;
    return false;
}

namespace {
template <class W>
void write_transaction(W& w, const Transaction& tx, bool with_witness) {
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
            w.compact_size(in.witness.size());
            for (const auto& item : in.witness) w.var_bytes(item);
        }
    }
    w.u32(tx.lock_time);
}
}  // namespace

void Transaction::serialize(ByteWriter& w, bool with_witness) const { write_transaction(w, *this, with_witness); }

Bytes Transaction::serialize(bool with_witness) const { return serialize_to_bytes(*this, with_witness); }

Transaction Transaction::read(ByteReader& r) {
    Transaction tx;
    tx.version = r.i32();
    read_inputs(r, tx.inputs);
    bool witness = false;
    if (r.ok() && tx.inputs.empty()) {
        // An empty input list is the BIP144 marker; the flag byte follows.
        const std::uint8_t flag = r.u8();
        if (flag != 0) {
            if (flag != 1) r.set_error(DecodeError::InvalidData);
            witness = true;
            read_inputs(r, tx.inputs);
            read_outputs(r, tx.outputs);
        }
    } else {
        read_outputs(r, tx.outputs);
    }
    if (witness && r.ok()) {
        for (auto& in : tx.inputs) {
            const std::uint64_t items = r.length(kMaxCompactSize, 1);
            in.witness.resize(items);
            for (auto& item : in.witness) {
                item = r.var_bytes();
                if (!r.ok()) break;
            }
            if (!r.ok()) break;
        }
        // A witness flag with all witnesses empty is not a valid encoding.
        if (r.ok() && !tx.has_witness()) r.set_error(DecodeError::InvalidData);
    }
    tx.lock_time = r.u32();
    return tx;
}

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
