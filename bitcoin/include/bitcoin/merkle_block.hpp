// Partial merkle trees and merkle blocks (BIP37): a proof that some transactions are in a
// block, as sent in "merkleblock" messages and answered by "gettxoutproof".
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/serialize.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::bitcoin {

enum class MerkleBlockError {
    NoTransactions,       // the tree claims an empty block
    TooManyTransactions,  // more transactions than a block of the maximum weight can hold
    TooManyHashes,        // more hashes than transactions
    TooFewBits,           // fewer flag bits than hashes
    Overrun,              // the traversal needed more flag bits or hashes than given
    DuplicateSiblings,    // two equal sibling hashes: a mutated tree (CVE-2012-2459)
    UnusedBits,           // whole bytes of flag bits left over
    UnusedHashes,         // hashes left over
    RootMismatch,         // the tree's root is not the header's merkle root
};

const char* to_string(MerkleBlockError e);

struct MerkleMatch {
    uint256 txid;
    std::uint32_t index = 0;  // position in the block
    friend bool operator==(const MerkleMatch&, const MerkleMatch&) = default;
};

struct PartialMerkleMatches {
    uint256 root;
    std::vector<MerkleMatch> matches;  // in block order
};

class PartialMerkleTree {
public:
    PartialMerkleTree() = default;
    PartialMerkleTree(std::uint32_t transactions, std::vector<uint256> hashes, std::vector<bool> bits)
        : transactions_(transactions), hashes_(std::move(hashes)), bits_(std::move(bits)) {}

    // The tree over `txids` (block order) proving those with match[i] set; indexes past the
    // end of `match` count as unmatched.
    static PartialMerkleTree build(std::span<const uint256> txids, const std::vector<bool>& match);

    std::uint32_t transaction_count() const { return transactions_; }
    const std::vector<uint256>& hashes() const { return hashes_; }
    // Depth-first flags; after reading, padded with zero bits to whole bytes.
    const std::vector<bool>& bits() const { return bits_; }

    void serialize(ByteWriter& w) const;
    Bytes serialize() const;
    static PartialMerkleTree read(ByteReader& r);

    // The root and the matched transactions, with every check of Bitcoin Core's reader.
    Result<PartialMerkleMatches, MerkleBlockError> extract_matches() const;

    friend bool operator==(const PartialMerkleTree&, const PartialMerkleTree&) = default;

private:
    std::uint32_t transactions_ = 0;
    std::vector<uint256> hashes_;
    std::vector<bool> bits_;
};

Result<PartialMerkleTree, DecodeError> decode_partial_merkle_tree(ByteSpan bytes);

// A header with a partial merkle tree of its block.
struct MerkleBlock {
    BlockHeader header;
    PartialMerkleTree tree;

    // Proof of the block's transactions whose ids are in `txids` (others are ignored).
    static MerkleBlock from_block(const Block& block, const std::unordered_set<uint256, Uint256Hasher>& txids);

    void serialize(ByteWriter& w) const;
    Bytes serialize() const;
    static MerkleBlock read(ByteReader& r);

    // The proven transactions, once the tree passes its checks and its root is the header's.
    Result<std::vector<MerkleMatch>, MerkleBlockError> extract_matches() const;

    friend bool operator==(const MerkleBlock&, const MerkleBlock&) = default;
};

Result<MerkleBlock, DecodeError> decode_merkle_block(ByteSpan bytes);

}  // namespace tarvenix::bitcoin
