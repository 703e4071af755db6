/*
 * Computes the digests that signatures sign, for legacy, segwit version 0 and taproot inputs. Each
 * function streams transaction fields into a HashWriter, and the order of those calls is the
 * consensus format itself, so it must not change. PrecomputedData holds the hashes that are the
 * same for every input, which spares rehashing the whole transaction per signature. Version 0 can
 * do without that data and hashes on the spot; taproot requires it, because it commits to spent
 * outputs the transaction does not contain.
 */
#include "script/sighash.hpp"

#include "bitcoin/script.hpp"

namespace tarvenix::script {

using bitcoin::Digest32;
using bitcoin::Sha256;
using bitcoin::Transaction;
using bitcoin::TxOut;
using bitcoin::uint256;

namespace {
// Consensus encoding written straight into a hash.
class HashWriter {
public:
    HashWriter() = default;
    // Takes a copy of a hasher that has already absorbed a prefix, so one tagged hasher can start
    // many writers.
    explicit HashWriter(Sha256 prefix) : h_(std::move(prefix)) {}

    HashWriter& bytes(ByteSpan b) {
        h_.write(b);
        return *this;
    }
    HashWriter& u8(std::uint8_t v) { return bytes(ByteSpan(&v, 1)); }
    HashWriter& u32(std::uint32_t v) { return le(v, 4); }
    HashWriter& u64(std::uint64_t v) { return le(v, 8); }
    // Picks the shortest form: 252 is the single byte fc, 253 becomes fd fd 00, and 65536 becomes
    // fe 00 00 01 00.
    HashWriter& compact_size(std::uint64_t v) {
        if (v < 0xfd) return u8(static_cast<std::uint8_t>(v));
        if (v <= 0xffff) return u8(0xfd).le(v, 2);
        if (v <= 0xffffffff) return u8(0xfe).le(v, 4);
        return u8(0xff).le(v, 8);
    }
    HashWriter& var_bytes(ByteSpan b) { return compact_size(b.size()).bytes(b); }
    HashWriter& digest(const Digest32& d) { return bytes(d); }
    HashWriter& outpoint(const bitcoin::OutPoint& o) { return bytes(o.txid.bytes).u32(o.vout); }
    HashWriter& output(const TxOut& o) {
        return u64(static_cast<std::uint64_t>(o.value)).var_bytes(o.script_pubkey.span());
    }

    Digest32 sha256() { return h_.finalize(); }
    uint256 sha256d() {
        const Digest32 once = h_.finalize();
        const Digest32 twice = bitcoin::sha256(once);
        return uint256::from_bytes(twice);
    }

private:
    // Writes the low n bytes, at most 8 as buf has no more. Shifting keeps the result independent
    // of the host's byte order: le(0x0102, 2) writes 02 01.
    HashWriter& le(std::uint64_t v, int n) {
        std::uint8_t buf[8];
        for (int i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return bytes(ByteSpan(buf, static_cast<std::size_t>(n)));
    }
    Sha256 h_;
};

// A single SHA-256, the form taproot uses; version 0 hashes the result once more. The same goes
// for the two functions below.
Digest32 prevouts_sha256(const Transaction& tx) {
    HashWriter w;
    for (const auto& in : tx.inputs) w.outpoint(in.prevout);
    return w.sha256();
}

Digest32 sequences_sha256(const Transaction& tx) {
    HashWriter w;
    for (const auto& in : tx.inputs) w.u32(in.sequence);
    return w.sha256();
}

Digest32 outputs_sha256(const Transaction& tx) {
    HashWriter w;
    for (const auto& out : tx.outputs) w.output(out);
    return w.sha256();
}

// The number 1 in little-endian order. The legacy scheme returns it as an ordinary hash when the
// input or its matching output does not exist, so callers see no error.
uint256 value_one() {
    uint256 one;
    one.bytes[0] = 1;
    return one;
}

// The script code with every OP_CODESEPARATOR left out; the length prefix counts the
// separators found by a full parse, as the historical serializer did.
void write_script_code_without_separators(HashWriter& w, ByteSpan code) {
    // Needs a pass of its own, because the length goes into the hash before the bytes it counts.
    std::size_t separators = 0;
    bitcoin::ScriptIterator counter(code);
    bitcoin::Instruction op;
    while (counter.next(op))
        if (op.opcode == bitcoin::OP_CODESEPARATOR) ++separators;
    w.compact_size(code.size() - separators);
    bitcoin::ScriptIterator reader(code);
    std::size_t begin = 0;
    while (reader.next(op)) {
        if (op.opcode == bitcoin::OP_CODESEPARATOR) {
            // The reader already stands behind the separator, so the extra 1 drops that opcode:
            // with a separator at offset 3 and begin at 0, the position is 4 and bytes 0 to 2 are
            // written.
            w.bytes(code.subspan(begin, reader.position() - begin - 1));
            begin = reader.position();
        }
    }
    if (begin != code.size()) w.bytes(code.subspan(begin, reader.position() - begin));
}
}  // namespace

PrecomputedData::PrecomputedData(const Transaction& tx, std::vector<TxOut> spent, bool force)
    : spent_outputs(std::move(spent)) {
    // A missing list or one of the wrong length leaves this false, and taproot_signature_hash then
    // gives no result.
    spent_outputs_ready = !spent_outputs.empty() && spent_outputs.size() == tx.inputs.size();
    bool uses_bip143 = force;
    bool uses_bip341 = force;
    // Ends once both schemes are known to be needed; with force set it does not run at all.
    for (std::size_t i = 0; i < tx.inputs.size() && !(uses_bip143 && uses_bip341); ++i) {
        if (tx.inputs[i].witness.empty()) continue;
        const ByteSpan spk = spent_outputs_ready ? spent_outputs[i].script_pubkey.span() : ByteSpan{};
        // A taproot output is OP_1 followed by a 32-byte push, 34 bytes in all. If the spent
        // outputs are unknown, spk is empty and the input counts as version 0.
        if (spk.size() == 34 && spk[0] == bitcoin::OP_1)
            uses_bip341 = true;
        else
            uses_bip143 = true;
    }
    // Both schemes start from these three hashes: taproot uses them as they are, version 0 hashes
    // them again.
    if (uses_bip143 || uses_bip341) {
        prevouts_single = prevouts_sha256(tx);
        sequences_single = sequences_sha256(tx);
        outputs_single = outputs_sha256(tx);
    }
    if (uses_bip143) {
        hash_prevouts = bitcoin::sha256(prevouts_single);
        hash_sequence = bitcoin::sha256(sequences_single);
        hash_outputs = bitcoin::sha256(outputs_single);
        bip143_ready = true;
    }
    // Even force cannot make this part ready without the spent outputs.
    if (uses_bip341 && spent_outputs_ready) {
        HashWriter amounts, scripts;
        for (const auto& o : spent_outputs) {
            amounts.u64(static_cast<std::uint64_t>(o.value));
            scripts.var_bytes(o.script_pubkey.span());
        }
        amounts_single = amounts.sha256();
        scripts_single = scripts.sha256();
        bip341_ready = true;
    }
}

uint256 legacy_signature_hash(ByteSpan script_code, const Transaction& tx, std::size_t input, std::int32_t hash_type) {
    if (input >= tx.inputs.size()) return value_one();
    const bool anyone_can_pay = (hash_type & kSighashAnyoneCanPay) != 0;
    // The low five bits choose the base type, so 0x83 is SINGLE with the anyone-can-pay bit. A
    // value that is neither SINGLE nor NONE is handled like ALL.
    const bool hash_single = (hash_type & 0x1f) == kSighashSingle;
    const bool hash_none = (hash_type & 0x1f) == kSighashNone;
    // SINGLE signs the output at the input's own index; input 2 with only 2 outputs has none.
    if (hash_single && input >= tx.outputs.size()) return value_one();

    HashWriter w;
    w.u32(static_cast<std::uint32_t>(tx.version));
    const std::size_t n_inputs = anyone_can_pay ? 1 : tx.inputs.size();
    w.compact_size(n_inputs);
    for (std::size_t k = 0; k < n_inputs; ++k) {
        const std::size_t i = anyone_can_pay ? input : k;
        const auto& in = tx.inputs[i];
        w.outpoint(in.prevout);
        if (i == input)
            write_script_code_without_separators(w, script_code);
        else
            w.compact_size(0);
        // NONE and SINGLE leave the other inputs free to change their sequence, so zero stands in
        // for it.
        w.u32(i != input && (hash_single || hash_none) ? 0 : in.sequence);
    }
    // SINGLE on input 2 writes three outputs: 0 and 1 as null outputs, and 2 in full.
    const std::size_t n_outputs = hash_none ? 0 : hash_single ? input + 1 : tx.outputs.size();
    w.compact_size(n_outputs);
    for (std::size_t i = 0; i < n_outputs; ++i) {
        if (hash_single && i != input)
            w.u64(static_cast<std::uint64_t>(-1)).compact_size(0);  // a null output
        else
            w.output(tx.outputs[i]);
    }
    w.u32(tx.lock_time);
    // All 32 bits are hashed, including those the masks above ignore, so two types that select the
    // same fields still give different digests.
    w.u32(static_cast<std::uint32_t>(hash_type));
    return w.sha256d();
}

uint256 segwit_v0_signature_hash(ByteSpan script_code, const Transaction& tx, std::size_t input,
                                 std::int32_t hash_type, bitcoin::Amount amount, const PrecomputedData* cache) {
    // A cache that is absent or lacks the version 0 hashes only costs time, as the same values are
    // computed below.
    const bool ready = cache != nullptr && cache->bip143_ready;
    const int base_type = hash_type & 0x1f;
    const bool anyone_can_pay = (hash_type & kSighashAnyoneCanPay) != 0;
    // A hash that the type leaves out stays zero but is still written, so the layout keeps its
    // length.
    Digest32 hash_prevouts{}, hash_sequence{}, hash_outputs{};
    if (!anyone_can_pay)
        hash_prevouts = ready ? cache->hash_prevouts : bitcoin::sha256(prevouts_sha256(tx));
    if (!anyone_can_pay && base_type != kSighashSingle && base_type != kSighashNone)
        hash_sequence = ready ? cache->hash_sequence : bitcoin::sha256(sequences_sha256(tx));
    if (base_type != kSighashSingle && base_type != kSighashNone) {
        hash_outputs = ready ? cache->hash_outputs : bitcoin::sha256(outputs_sha256(tx));
    } else if (base_type == kSighashSingle && input < tx.outputs.size()) {
        // Reached only if the matching output exists. Otherwise hash_outputs stays zero, where the
        // legacy scheme would return one.
        HashWriter single;
        single.output(tx.outputs[input]);
        hash_outputs = single.sha256d().bytes;
    }
    const auto& in = tx.inputs[input];
    HashWriter w;
    w.u32(static_cast<std::uint32_t>(tx.version));
    w.digest(hash_prevouts).digest(hash_sequence);
    w.outpoint(in.prevout);
    w.var_bytes(script_code);
    w.u64(static_cast<std::uint64_t>(amount));
    w.u32(in.sequence);
    w.digest(hash_outputs);
    w.u32(tx.lock_time);
    w.u32(static_cast<std::uint32_t>(hash_type));
    return w.sha256d();
}

std::optional<uint256> taproot_signature_hash(ExecutionData& exec, const Transaction& tx, std::size_t input,
                                              std::uint8_t hash_type, SigVersion sigversion,
                                              const PrecomputedData& cache) {
    if (!(cache.bip341_ready && cache.spent_outputs_ready)) return std::nullopt;
    // Allows 0x00 to 0x03 and 0x81 to 0x83. Others, such as 0x80 or 0x84, must stop here, since
    // the masks below would treat them like known types.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return std::nullopt;
    static const Sha256 tag = bitcoin::tagged_hasher("TapSighash");
    const std::uint8_t ext_flag = sigversion == SigVersion::Tapscript ? 1 : 0;
    // DEFAULT covers the same fields as ALL, but the raw hash_type is hashed too, so their digests
    // differ.
    const std::uint8_t output_type = hash_type == kSighashDefault ? kSighashAll : (hash_type & 0x03);
    const bool anyone_can_pay = (hash_type & kSighashAnyoneCanPay) != 0;

    HashWriter w(tag);
    w.u8(0);  // epoch
    w.u8(hash_type);
    w.u32(static_cast<std::uint32_t>(tx.version));
    w.u32(tx.lock_time);
    if (!anyone_can_pay) {
        w.digest(cache.prevouts_single).digest(cache.amounts_single);
        w.digest(cache.scripts_single).digest(cache.sequences_single);
    }
    if (output_type == kSighashAll) w.digest(cache.outputs_single);
    // Bit 0 tells whether there is an annex and the bits above hold ext_flag: tapscript with an
    // annex gives 3, a key path spend without one gives 0.
    w.u8(static_cast<std::uint8_t>((ext_flag << 1) | (exec.annex_present ? 1 : 0)));
    const auto& in = tx.inputs[input];
    if (anyone_can_pay) {
        w.outpoint(in.prevout);
        w.output(cache.spent_outputs[input]);
        w.u32(in.sequence);
    } else {
        w.u32(static_cast<std::uint32_t>(input));
    }
    if (exec.annex_present) w.digest(exec.annex_hash);
    if (output_type == kSighashSingle) {
        // Here a missing output is a failure, not a fixed or zero hash as in the older schemes.
        if (input >= tx.outputs.size()) return std::nullopt;
        // Kept in exec so that further SINGLE signatures of this input reuse it. An exec must
        // therefore not serve another input, whose matching output is a different one.
        if (!exec.output_hash) {
            HashWriter single;
            single.output(tx.outputs[input]);
            exec.output_hash = single.sha256();
        }
        w.digest(*exec.output_hash);
    }
    // Binds the signature to one leaf script and one separator position within it.
    if (sigversion == SigVersion::Tapscript) {
        w.digest(exec.tapleaf_hash);
        w.u8(0);  // key version
        w.u32(exec.codeseparator_pos);
    }
    return uint256::from_bytes(w.sha256());
}

}  // namespace tarvenix::script
