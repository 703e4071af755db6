/*
 * Encodes and decodes the request for a block's utreexo proof and the proof itself. Each decoder
 * reads fields in the order its encoder writes them, so the two must change together. Errors are
 * recorded on the ByteReader: read_count notes a failure there and returns 0, and
 * decode_utreexo_proof turns the reader's state into a result at its end.
 */
#include "wire/p2p_wire/block_proof.hpp"

#include "common/common.hpp"

namespace tarvenix::wire {

using bitcoin::ByteReader;
using bitcoin::ByteWriter;
using bitcoin::DecodeError;
using chain::SpkType;

namespace {
void write_bitmap(ByteWriter& w, const Bitmap& b) { w.var_bytes(b.bytes); }

Bitmap read_bitmap(ByteReader& r) {
    Bitmap b;
    b.bytes = r.var_bytes();
    // Only whole bytes travel, so 10 bits held in 2 bytes read back with a count of 16.
    b.count = b.bytes.size() * 8;
    return b;
}

// A count no larger than `max`, nor than the bytes left allow at `min_size` bytes each.
std::uint64_t read_count(ByteReader& r, std::uint64_t max, std::size_t min_size) {
    auto n = common::read_bounded_len(r, max);
    if (!n) {
        r.set_error(n.error().kind);
        return 0;
    }
    // Dividing avoids the overflow that multiplying a huge count could cause. With 64 bytes left
    // and min_size 32, a count of 2 passes and 3 is refused before the caller's resize allocates
    // for it.
    if (*n > r.remaining() / min_size) {
        r.set_error(DecodeError::UnexpectedEof);
        return 0;
    }
    return *n;
}
}  // namespace

Bytes encode_get_utreexo_proof(const GetUtreexoProof& request) {
    ByteWriter w;
    w.hash(request.block_hash);
    w.u8(request.flags);
    write_bitmap(w, request.first);
    write_bitmap(w, request.second);
    return w.take();
}

Result<GetUtreexoProof, DecodeError> decode_get_utreexo_proof(ByteSpan payload) {
    return bitcoin::decode_all<GetUtreexoProof>(payload, [](ByteReader& r) {
        GetUtreexoProof g;
        g.block_hash = r.hash();
        g.flags = r.u8();
        g.first = read_bitmap(r);
        g.second = read_bitmap(r);
        return g;
    });
}

Result<UtreexoProof, DecodeError> decode_utreexo_proof(ByteSpan payload) {
    ByteReader r(payload);
    UtreexoProof p;
    p.block_hash = r.hash();
    p.hashes.resize(read_count(r, kMaxProofHashes, 32));
    for (auto& h : p.hashes) {
        accumulator::BitcoinNodeHash::Bytes32 bytes;
        r.read_into(bytes.data(), bytes.size());
        h = accumulator::BitcoinNodeHash(bytes);
    }
    p.targets.resize(read_count(r, kMaxProofTargets, 1));
    for (auto& t : p.targets) t = r.compact_size();
    // header code, amount and script type at the least
    p.leaf_data.resize(read_count(r, kMaxProofTargets, 13));
    for (auto& leaf : p.leaf_data) {
        leaf.header_code = r.u32();
        leaf.amount = r.u64();
        const std::uint8_t type = r.u8();
        // The reader is checked before type is used, so that the result of a failed read isn't
        // taken for a script type.
        if (!r.ok()) break;
        if (type == 0) {
            const std::size_t start = r.position();
            Bytes script = r.var_bytes(kMaxLeafScriptBytes);
            // The positions span the length prefix too, so prefix and script together must fit the
            // limit.
            if (r.position() - start > kMaxLeafScriptBytes) r.set_error(DecodeError::OversizedLength);
            leaf.spk_ty = SpkType::other(bitcoin::Script(std::move(script)));
        } else if (type <= 4) {
            // The wire byte is the enumerator's value, in the encoder as well, so renumbering Kind
            // would change the format.
            leaf.spk_ty = SpkType::of(static_cast<SpkType::Kind>(type));
        } else {
            r.set_error(DecodeError::InvalidData);  // "Invalid script type"
        }
        if (!r.ok()) break;
    }
    if (!r.ok()) return fail(r.error());
    if (!r.at_end()) return fail(DecodeError::TrailingBytes);
    return p;
}

// Applies no limits of its own: a proof with more than kMaxProofHashes hashes or kMaxProofTargets
// targets is encoded, but decode_utreexo_proof refuses it.
Bytes encode_utreexo_proof(const UtreexoProof& proof) {
    ByteWriter w;
    w.hash(proof.block_hash);
    w.compact_size(proof.hashes.size());
    for (const auto& h : proof.hashes) w.bytes(h.bytes());
    w.compact_size(proof.targets.size());
    for (auto t : proof.targets) w.compact_size(t);
    w.compact_size(proof.leaf_data.size());
    for (const auto& leaf : proof.leaf_data) {
        w.u32(leaf.header_code);
        w.u64(leaf.amount);
        w.u8(static_cast<std::uint8_t>(leaf.spk_ty.kind));
        if (leaf.spk_ty.kind == SpkType::Kind::Other) w.var_bytes(leaf.spk_ty.script.bytes());
    }
    return w.take();
}

}  // namespace tarvenix::wire
