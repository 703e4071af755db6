// Merkle trees over transaction ids: roots with the duplicate-subtree check, witness
// roots and commitments, and branches for single transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitcoin/block.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::bitcoin {

// Double SHA-256 of left || right: one inner node.
uint256 merkle_parent(const uint256& left, const uint256& right);

// Root of the tree over `hashes` (an odd last node is paired with itself; zero for no
// hashes). When `mutated` is given it is set if some level has two equal hashes at an even
// position and the next: a second, equally valid transaction list with the same root
// (CVE-2012-2459), so a block with it must not be marked invalid by its hash alone.
uint256 merkle_root(std::vector<uint256> hashes, bool* mutated = nullptr);

std::vector<uint256> block_txids(const Block& block);
// Root of the transaction ids: what the header commits to.
uint256 block_merkle_root(const Block& block, bool* mutated = nullptr);
// Root of the witness ids with the coinbase's taken as zero (BIP141).
uint256 block_witness_merkle_root(const Block& block, bool* mutated = nullptr);

// The script prefix of a witness commitment output: OP_RETURN, a 36-byte push, aa21a9ed.
inline constexpr std::uint8_t kWitnessCommitmentHeader[6] = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
inline constexpr std::size_t kMinWitnessCommitmentSize = 38;

struct WitnessCommitment {
    std::size_t output_index = 0;  // in the coinbase
    uint256 hash;                  // the 32 bytes after the header
};

// The coinbase's last output that carries a witness commitment; nullopt when the block has
// no transactions or no such output.
std::optional<WitnessCommitment> find_witness_commitment(const Block& block);

// sha256d(witness root || witness reserved value): what the commitment must equal.
uint256 compute_witness_commitment(const uint256& witness_root, const uint256& reserved_value);

// Sibling hashes from the leaf level up that link hashes[index] to the root; nullopt when
// the index is not below the count.
std::optional<std::vector<uint256>> merkle_branch(std::span<const uint256> hashes, std::size_t index);
// The root that a leaf at `index` with this branch leads to.
uint256 merkle_root_from_branch(uint256 leaf, std::span<const uint256> branch, std::size_t index);

}  // namespace tarvenix::bitcoin
