/*
 * Computes merkle branches by passing the txids and the index unchanged to the bitcoin library,
 * which settles an index out of range.
 */
#include "chain/pruned_utreexo/merkle.hpp"

#include "bitcoin/merkle.hpp"

namespace tarvenix::chain {

std::optional<std::vector<bitcoin::uint256>> ConsensusMerkle::calculate_branch(std::span<const bitcoin::uint256> txids,
                                                                               std::size_t index) const {
    return bitcoin::merkle_branch(txids, index);
}

}  // namespace tarvenix::chain
