// What a Utreexo leaf commits to, and the compact form in which peers send spent outputs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bitcoin/hash.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/transaction.hpp"
#include "bitcoin/uint256.hpp"
#include "common/spsc.hpp"

namespace tarvenix::chain {

using common::SpentUtxos;
using common::UtxoData;

// Creation height shifted left by one, plus one for a coinbase output.
constexpr std::uint32_t header_code(std::uint32_t height, bool is_coinbase) {
    return (height << 1) | (is_coinbase ? 1u : 0u);
}

// How the script of a spent output is rebuilt from the spending input.
struct SpkType {
    enum class Kind : std::uint8_t {
        Other = 0,                // the script travels as it is
        PubKeyHash = 1,           // from the last push of the signature script
        WitnessV0PubKeyHash = 2,  // from the last witness element
        ScriptHash = 3,           // from the last push of the signature script
        WitnessV0ScriptHash = 4,  // from the last witness element
    };
    Kind kind = Kind::Other;
    bitcoin::Script script;  // Other only

    static SpkType other(bitcoin::Script s) { return {Kind::Other, std::move(s)}; }
    static SpkType of(Kind k) { return {k, {}}; }
    std::string debug() const;  // the member name; Other adds its script in hexadecimal
    friend bool operator==(const SpkType&, const SpkType&) = default;
};

struct CompactLeafData {
    std::uint32_t header_code = 0;
    std::uint64_t amount = 0;
    SpkType spk_ty;

    std::uint32_t creation_height() const { return header_code >> 1; }
    // "CompactLeafData { header_code: 10, amount: 5000, spk_ty: PubKeyHash }"
    std::string debug() const;
    friend bool operator==(const CompactLeafData&, const CompactLeafData&) = default;
};

// The full content of a leaf.
struct LeafData {
    bitcoin::uint256 block_hash;  // of the block that created the output
    bitcoin::OutPoint prevout;
    std::uint32_t header_code = 0;
    bitcoin::TxOut utxo;

    std::uint32_t creation_height() const { return header_code >> 1; }
    bool is_coinbase() const { return (header_code & 1) != 0; }
    // SHA-512/256 over the leaf tag digest (twice), the block hash, the outpoint, the header
    // code and the output.
    bitcoin::Digest32 leaf_hash() const;
    friend bool operator==(const LeafData&, const LeafData&) = default;
};

// Leaves of the two coinbase outputs that the blocks at heights 91722 and 91812 overwrote.
inline constexpr std::array<bitcoin::Digest32, 2> kBip30UnspendableLeaves = {{
    {0x84, 0xb3, 0xaf, 0x07, 0x83, 0xb4, 0x10, 0xb4, 0x56, 0x4c, 0x5d, 0x1f, 0x36, 0x18, 0x68, 0x55,
     0x9f, 0x7c, 0xf7, 0x7c, 0xfc, 0x65, 0xce, 0x2b, 0xe9, 0x51, 0x21, 0x03, 0x57, 0x02, 0x2f, 0xe3},
    {0xbc, 0x6b, 0x4b, 0xf7, 0xce, 0xbb, 0xd3, 0x3a, 0x18, 0xd6, 0xb0, 0xfe, 0x1f, 0x8e, 0xcc, 0x7a,
     0xa5, 0x40, 0x30, 0x83, 0xc3, 0x9e, 0xe3, 0x43, 0xb9, 0x85, 0xd5, 0x1f, 0xd0, 0x29, 0x5a, 0xd8},
}};

}  // namespace tarvenix::chain
