// Merkle branches of single transactions, behind an interface so that the wallet can be
// given another backend.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "bitcoin/uint256.hpp"

namespace tarvenix::chain {

class MerkleBackend {
public:
    virtual ~MerkleBackend() = default;
    // Sibling hashes from the leaf level up for txids[index]; none when the index is not below
    // the count.
    virtual std::optional<std::vector<bitcoin::uint256>> calculate_branch(std::span<const bitcoin::uint256> txids,
                                                                          std::size_t index) const = 0;
};

// The consensus tree: pairs hashed with double SHA-256, an odd last node with itself.
class ConsensusMerkle final : public MerkleBackend {
public:
    std::optional<std::vector<bitcoin::uint256>> calculate_branch(std::span<const bitcoin::uint256> txids,
                                                                  std::size_t index) const override;
};

}  // namespace tarvenix::chain
