// The merkle branch of one wallet transaction in its block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bitcoin/block.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/merkle.hpp"

namespace tarvenix::watch_only {

struct MerkleProof {
    bitcoin::uint256 target;  // the txid proven
    std::uint64_t pos = 0;    // its index in the block
    std::vector<bitcoin::uint256> hashes;  // siblings from the leaves up

    // The proof of the transaction at `index` (inside the block) over the block's txids.
    static MerkleProof from_block(const bitcoin::Block& block, std::size_t index, const chain::MerkleBackend& backend);
    // The same over txids already computed, in block order.
    static MerkleProof from_txids(std::span<const bitcoin::uint256> txids, std::size_t index,
                                  const chain::MerkleBackend& backend);

    friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
};

}  // namespace tarvenix::watch_only
