/*
 * Hashes an unspent output into its Utreexo accumulator leaf and formats compact leaf data for
 * debugging. The hash commits to a fixed tag, the block hash, the outpoint, the header code and
 * the output, written in that order into one buffer, so changing an order or a width changes the
 * leaf hashes.
 */
#include "chain/pruned_utreexo/udata.hpp"

#include <array>
#include <cstring>

#include <openssl/sha.h>

#include "bitcoin/serialize.hpp"

namespace tarvenix::chain {

namespace {

// SHA-512 of the leaf tag "UtreexoV1", written twice: the first 128 bytes of every leaf preimage.
const std::array<std::uint8_t, 128>& leaf_tag_prefix() {
    // Built on the first call and shared afterwards.
    static const std::array<std::uint8_t, 128> prefix = [] {
        std::array<std::uint8_t, 128> p{};
        static constexpr char kTag[] = "UtreexoV1";
        // sizeof counts the closing NUL, so 10 - 1 = 9 tag bytes are hashed.
        SHA512(reinterpret_cast<const unsigned char*>(kTag), sizeof kTag - 1, p.data());
        std::memcpy(p.data() + 64, p.data(), 64);
        return p;
    }();
    return prefix;
}

}  // namespace

std::string SpkType::debug() const {
    switch (kind) {
        case Kind::Other: return "Other(" + to_hex(script.span()) + ")";
        case Kind::PubKeyHash: return "PubKeyHash";
        case Kind::WitnessV0PubKeyHash: return "WitnessV0PubKeyHash";
        case Kind::ScriptHash: return "ScriptHash";
        case Kind::WitnessV0ScriptHash: return "WitnessV0ScriptHash";
    }
    return "";
}

std::string CompactLeafData::debug() const {
    return "CompactLeafData { header_code: " + std::to_string(header_code) + ", amount: " + std::to_string(amount) +
           ", spk_ty: " + spk_ty.debug() + " }";
}

bitcoin::Digest32 LeafData::leaf_hash() const {
    Bytes preimage;
    // Reserves for the longest case, with 9 bytes for the script's length prefix, to avoid growing
    // the buffer midway.
    preimage.reserve(128 + 32 + 32 + 4 + 4 + 8 + 9 + utxo.script_pubkey.size());
    const auto& prefix = leaf_tag_prefix();
    preimage.assign(prefix.begin(), prefix.end());
    bitcoin::ByteWriter w(preimage);
    w.hash(block_hash);
    prevout.serialize(w);
    w.u32(header_code);
    utxo.serialize(w);
    return bitcoin::sha512_256(preimage);
}

}  // namespace tarvenix::chain
