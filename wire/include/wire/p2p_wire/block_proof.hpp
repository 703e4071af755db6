// The two Utreexo messages: "getuproof" (ask a peer for a block's inclusion proof) and
// "uproof" (the proof, with the compact leaf data of the outputs the block spends).
#pragma once

#include <cstdint>
#include <vector>

#include "accumulator/node_hash.hpp"
#include "base/result.hpp"
#include "bitcoin/serialize.hpp"
#include "chain/pruned_utreexo/udata.hpp"

namespace tarvenix::wire {

// A byte string sent with its length; the count of meaningful bits stays local.
struct Bitmap {
    Bytes bytes;
    std::size_t count = 0;
    friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

struct GetUtreexoProof {
    bitcoin::uint256 block_hash;
    std::uint8_t flags = 7;  // the peer task always asks for everything
    Bitmap first;
    Bitmap second;
    friend bool operator==(const GetUtreexoProof&, const GetUtreexoProof&) = default;
};

struct UtreexoProof {
    std::vector<accumulator::BitcoinNodeHash> hashes;
    std::vector<std::uint64_t> targets;
    std::vector<chain::CompactLeafData> leaf_data;
    bitcoin::uint256 block_hash;
    friend bool operator==(const UtreexoProof&, const UtreexoProof&) = default;
};

inline constexpr std::uint64_t kMaxProofHashes = 1'560'704;
inline constexpr std::uint64_t kMaxProofTargets = 24'386;
inline constexpr std::uint64_t kMaxLeafScriptBytes = 4'000'000;

Bytes encode_get_utreexo_proof(const GetUtreexoProof& request);
Result<GetUtreexoProof, bitcoin::DecodeError> decode_get_utreexo_proof(ByteSpan payload);

// Decodes a "uproof" payload; every byte must be used.
Result<UtreexoProof, bitcoin::DecodeError> decode_utreexo_proof(ByteSpan payload);
Bytes encode_utreexo_proof(const UtreexoProof& proof);

}  // namespace tarvenix::wire
