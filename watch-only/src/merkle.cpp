/*
 * Builds the inclusion proof of one transaction from its block's ordered txids, leaving the branch
 * calculation to the given backend.
 */
#include "watch_only/merkle.hpp"

#include "bitcoin/merkle.hpp"

namespace tarvenix::watch_only {

MerkleProof MerkleProof::from_block(const bitcoin::Block& block, std::size_t index, const chain::MerkleBackend& backend) {
    const auto txids = bitcoin::block_txids(block);
    return from_txids(txids, index, backend);
}

MerkleProof MerkleProof::from_txids(std::span<const bitcoin::uint256> txids, std::size_t index,
                                    const chain::MerkleBackend& backend) {
    MerkleProof proof;
    proof.target = txids[index];
    proof.pos = index;
    // When the backend gives no branch, hashes stays empty while target and pos are still set.
    proof.hashes = backend.calculate_branch(txids, index).value_or(std::vector<bitcoin::uint256>{});
    return proof;
}

}  // namespace tarvenix::watch_only
