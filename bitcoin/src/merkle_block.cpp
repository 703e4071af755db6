/*
 * Builds, serializes and checks partial Merkle trees, which prove that chosen transactions belong
 * to a block. Builder walks the full tree depth first and emits one flag bit per visited node,
 * plus a hash where it stops descending. Extractor repeats the same walk from the bits and hashes
 * alone, so the two must visit nodes in the same order. MerkleBlock pairs such a tree with a
 * header and compares the recomputed root with the one in that header.
 */
#include "bitcoin/merkle_block.hpp"

#include "bitcoin/merkle.hpp"

namespace tarvenix::bitcoin {

namespace {
// A block of the maximum weight holds at most 4,000,000 / 240 transactions (the smallest
// transaction weighs 240), which bounds the trees worth traversing.
constexpr std::uint32_t kMaxTreeTransactions = 4'000'000 / 240;

std::uint64_t tree_width(std::uint32_t transactions, int height) {
    // Divides by 2^height, rounding up: 5 transactions at height 2 give (5 + 3) >> 2 = 2 nodes.
    // The sum is 64-bit so that counts near the 32-bit limit don't wrap.
    return (static_cast<std::uint64_t>(transactions) + (std::uint64_t{1} << height) - 1) >> height;
}

// Height of the root above the leaves. For 5 transactions the widths are 5, 3, 2, 1, so the height
// is 3; 0 or 1 transactions give 0.
int tree_height(std::uint32_t transactions) {
    int height = 0;
    while (tree_width(transactions, height) > 1) ++height;
    return height;
}

// Holds references to the caller's output vectors and appends to them, so it must not outlive
// them.
struct Builder {
    std::span<const uint256> txids;
    const std::vector<bool>& match;
    std::vector<uint256>& hashes;
    std::vector<bool>& bits;

    std::uint32_t count() const { return static_cast<std::uint32_t>(txids.size()); }

    // Recomputes the hash from the txids below the node on each call; nothing is cached. A node
    // without a right neighbour is hashed with itself, as in merkle_root.
    uint256 subtree_hash(int height, std::uint64_t pos) const {
        if (height == 0) return txids[pos];
        const uint256 left = subtree_hash(height - 1, pos * 2);
        const uint256 right =
            pos * 2 + 1 < tree_width(count(), height - 1) ? subtree_hash(height - 1, pos * 2 + 1) : left;
        return merkle_parent(left, right);
    }

    // For 3 txids with only index 2 matched, the root gives bit 1, the left pair gives bit 0 and
    // its hash, the right node gives bit 1 and leaf 2 gives bit 1 and its txid: bits 1,0,1,1 and
    // two hashes.
    void build(int height, std::uint64_t pos) {
        bool parent_of_match = false;
        // The last node of a level can reach past the final leaf, so its range is cut at the
        // number of txids.
        const std::uint64_t end = std::min<std::uint64_t>((pos + 1) << height, txids.size());
        // Positions beyond the end of match count as not matched.
        for (std::uint64_t p = pos << height; p < end && !parent_of_match; ++p)
            parent_of_match = p < match.size() && match[p];
        bits.push_back(parent_of_match);
        // A subtree without a match is reduced to its hash; a leaf gets its hash either way, and
        // its bit says whether it matched.
        if (height == 0 || !parent_of_match) {
            hashes.push_back(subtree_hash(height, pos));
            return;
        }
        build(height - 1, pos * 2);
        if (pos * 2 + 1 < tree_width(count(), height - 1)) build(height - 1, pos * 2 + 1);
    }
};

// Keeps a cursor into the bits and one into the hashes. After an error the returned hash is a
// meaningless zero value, so callers must test error before using it.
struct Extractor {
    explicit Extractor(const PartialMerkleTree& t) : tree(t) {}

    const PartialMerkleTree& tree;
    std::size_t bits_used = 0;
    std::size_t hashes_used = 0;
    std::optional<MerkleBlockError> error;
    std::vector<MerkleMatch> matches;

    // Consumes the bit first, then the left subtree, then the right, as Builder::build emits them.
    // Matches therefore come out in ascending position.
    uint256 extract(int height, std::uint64_t pos) {
        if (bits_used >= tree.bits().size()) {
            error = MerkleBlockError::Overrun;
            return {};
        }
        const bool parent_of_match = tree.bits()[bits_used++];
        if (height == 0 || !parent_of_match) {
            if (hashes_used >= tree.hashes().size()) {
                error = MerkleBlockError::Overrun;
                return {};
            }
            const uint256& hash = tree.hashes()[hashes_used++];
            // Only a flagged leaf is a match; a set flag on an inner node just means that the walk
            // goes deeper.
            if (height == 0 && parent_of_match) matches.push_back({hash, static_cast<std::uint32_t>(pos)});
            return hash;
        }
        const uint256 left = extract(height - 1, pos * 2);
        if (error) return {};
        uint256 right = left;
        if (pos * 2 + 1 < tree_width(tree.transaction_count(), height - 1)) {
            right = extract(height - 1, pos * 2 + 1);
            if (error) return {};
            // A right subtree equal to the left is the duplicate the tree rule allows only for
            // a missing node; as a real node it makes a second transaction list with this root.
            if (right == left) {
                error = MerkleBlockError::DuplicateSiblings;
                return {};
            }
        }
        return merkle_parent(left, right);
    }
};
}  // namespace

const char* to_string(MerkleBlockError e) {
    switch (e) {
        case MerkleBlockError::NoTransactions: return "partial merkle tree has no transactions";
        case MerkleBlockError::TooManyTransactions: return "partial merkle tree has more transactions than a block can hold";
        case MerkleBlockError::TooManyHashes: return "partial merkle tree has more hashes than transactions";
        case MerkleBlockError::TooFewBits: return "partial merkle tree has fewer flag bits than hashes";
        case MerkleBlockError::Overrun: return "partial merkle tree ran out of flag bits or hashes";
        case MerkleBlockError::DuplicateSiblings: return "partial merkle tree has two equal sibling hashes";
        case MerkleBlockError::UnusedBits: return "partial merkle tree has unused flag bits";
        case MerkleBlockError::UnusedHashes: return "partial merkle tree has unused hashes";
        case MerkleBlockError::RootMismatch: return "partial merkle tree root does not match the header";
    }
    return "unknown merkle block error";
}

PartialMerkleTree PartialMerkleTree::build(std::span<const uint256> txids, const std::vector<bool>& match) {
    PartialMerkleTree tree;
    tree.transactions_ = static_cast<std::uint32_t>(txids.size());
    if (txids.empty()) return tree;
    // Aggregate order matters here: hashes come before bits in Builder.
    Builder{txids, match, tree.hashes_, tree.bits_}.build(tree_height(tree.transactions_), 0);
    return tree;
}

void PartialMerkleTree::serialize(ByteWriter& w) const {
    w.u32(transactions_);
    w.compact_size(hashes_.size());
    for (const auto& h : hashes_) w.hash(h);
    // Bits are packed lowest first and the last byte is padded with zeros: 1,0,1,1 becomes the
    // single byte 0x0d.
    Bytes flags((bits_.size() + 7) / 8, 0);
    for (std::size_t p = 0; p < bits_.size(); ++p)
        if (bits_[p]) flags[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
    w.var_bytes(flags);
}

Bytes PartialMerkleTree::serialize() const { return serialize_to_bytes(*this); }

PartialMerkleTree PartialMerkleTree::read(ByteReader& r) {
    PartialMerkleTree tree;
    tree.transactions_ = r.u32();
    tree.hashes_.resize(r.length(kMaxCompactSize, 32));
    for (auto& h : tree.hashes_) h = r.hash();
    const Bytes flags = r.var_bytes();
    // A failed read yields an empty tree, not a half-filled one.
    if (!r.ok()) return {};
    // The bit count comes back as a multiple of 8, so padding bits are included after a round
    // trip.
    tree.bits_.resize(flags.size() * 8);
    for (std::size_t p = 0; p < tree.bits_.size(); ++p) tree.bits_[p] = (flags[p / 8] >> (p % 8)) & 1;
    return tree;
}

Result<PartialMerkleMatches, MerkleBlockError> PartialMerkleTree::extract_matches() const {
    if (transactions_ == 0) return fail(MerkleBlockError::NoTransactions);
    // Runs before the tree is walked and so bounds the recursion: 16,666 transactions give a
    // height of 15.
    if (transactions_ > kMaxTreeTransactions) return fail(MerkleBlockError::TooManyTransactions);
    if (hashes_.size() > transactions_) return fail(MerkleBlockError::TooManyHashes);
    // Each hash is consumed together with a flag bit, so fewer bits than hashes can't form a tree.
    if (bits_.size() < hashes_.size()) return fail(MerkleBlockError::TooFewBits);
    Extractor x(*this);
    const uint256 root = x.extract(tree_height(transactions_), 0);
    if (x.error) return fail(*x.error);
    // The flags travel in whole bytes, so only a whole unused byte is an error.
    if ((x.bits_used + 7) / 8 != (bits_.size() + 7) / 8) return fail(MerkleBlockError::UnusedBits);
    // With the check above, this makes the tree account for the data it carries, with only flag
    // padding left over.
    if (x.hashes_used != hashes_.size()) return fail(MerkleBlockError::UnusedHashes);
    return PartialMerkleMatches{root, std::move(x.matches)};
}

Result<PartialMerkleTree, DecodeError> decode_partial_merkle_tree(ByteSpan bytes) {
    return decode_all<PartialMerkleTree>(bytes, [](ByteReader& r) { return PartialMerkleTree::read(r); });
}

MerkleBlock MerkleBlock::from_block(const Block& block, const std::unordered_set<uint256, Uint256Hasher>& txids) {
    const std::vector<uint256> ids = block_txids(block);
    std::vector<bool> match(ids.size());
    // match is aligned with ids by index. Requested txids that the block doesn't contain have no
    // effect on the tree.
    for (std::size_t i = 0; i < ids.size(); ++i) match[i] = txids.contains(ids[i]);
    return MerkleBlock{block.header, PartialMerkleTree::build(ids, match)};
}

void MerkleBlock::serialize(ByteWriter& w) const {
    header.serialize(w);
    tree.serialize(w);
}

Bytes MerkleBlock::serialize() const { return serialize_to_bytes(*this); }

MerkleBlock MerkleBlock::read(ByteReader& r) {
    MerkleBlock b;
    b.header = BlockHeader::read(r);
    b.tree = PartialMerkleTree::read(r);
    return b;
}

Result<std::vector<MerkleMatch>, MerkleBlockError> MerkleBlock::extract_matches() const {
    auto extracted = tree.extract_matches();
    if (!extracted) return fail(extracted.error());
    // The tree alone only shows that it is consistent with some root; this comparison ties the
    // matches to this header. The header's own validity is not examined here.
    if (extracted->root != header.merkle_root) return fail(MerkleBlockError::RootMismatch);
    return std::move(extracted->matches);
}

Result<MerkleBlock, DecodeError> decode_merkle_block(ByteSpan bytes) {
    return decode_all<MerkleBlock>(bytes, [](ByteReader& r) { return MerkleBlock::read(r); });
}

}  // namespace tarvenix::bitcoin
