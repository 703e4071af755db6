/*
 * Computes Merkle roots and branches over transaction hashes and finds the witness commitment in
 * the coinbase outputs. Roots and branches both climb the tree through hash_level, which halves
 * one vector until a single hash is left. merkle_parent hashes one pair and is the step that folds
 * a branch back into a root.
 */
#include "bitcoin/merkle.hpp"

#include <algorithm>

#include "bitcoin/hash.hpp"

namespace tarvenix::bitcoin {

static_assert(sizeof(uint256) == 32, "merkle levels are hashed in place as packed 64-byte pairs");

namespace {
// Replaces the level by the next one up, in place.
void hash_level(std::vector<uint256>& level) {
    // An odd level pairs its last hash with itself: 3 hashes become 4 and give 2 parents. The push
    // can move the storage, so data() is read after it.
    if (level.size() & 1) level.push_back(level.back());
    const std::size_t pairs = level.size() / 2;
    auto* bytes = reinterpret_cast<std::uint8_t*>(level.data());
    sha256d64(bytes, bytes, pairs);
    level.resize(pairs);
}
}  // namespace

uint256 merkle_parent(const uint256& left, const uint256& right) {
    std::uint8_t pair[64];
    std::copy(left.bytes.begin(), left.bytes.end(), pair);
    std::copy(right.bytes.begin(), right.bytes.end(), pair + 32);
    uint256 out;
    sha256d64(out.data(), pair, 1);
    return out;
}

uint256 merkle_root(std::vector<uint256> hashes, bool* mutated) {
    bool mutation = false;
    while (hashes.size() > 1) {
        // The scan has to run before hash_level: the copy that hash_level appends to an odd level
        // is legitimate and must not count as a mutation.
        if (mutated) {
            for (std::size_t pos = 0; pos + 1 < hashes.size(); pos += 2)
                if (hashes[pos] == hashes[pos + 1]) mutation = true;
        }
        hash_level(hashes);
    }
    if (mutated) *mutated = mutation;
    return hashes.empty() ? uint256() : hashes.front();
}

std::vector<uint256> block_txids(const Block& block) {
    std::vector<uint256> ids;
    ids.reserve(block.txdata.size());
    for (const auto& tx : block.txdata) ids.push_back(tx.txid());
    return ids;
}

uint256 block_merkle_root(const Block& block, bool* mutated) { return merkle_root(block_txids(block), mutated); }

uint256 block_witness_merkle_root(const Block& block, bool* mutated) {
    std::vector<uint256> ids;
    ids.reserve(block.txdata.size());
    // The commitment to this root sits in the coinbase itself, so the coinbase enters as a zero
    // hash instead of its own wtxid.
    for (std::size_t i = 0; i < block.txdata.size(); ++i)
        ids.push_back(i == 0 ? uint256() : block.txdata[i].wtxid());
    return merkle_root(std::move(ids), mutated);
}

std::optional<WitnessCommitment> find_witness_commitment(const Block& block) {
    if (block.txdata.empty()) return std::nullopt;
    const auto& outputs = block.txdata.front().outputs;
    // Walks from the last output down, so the highest matching index wins.
    for (std::size_t i = outputs.size(); i-- > 0;) {
        const ByteString& script = outputs[i].script_pubkey.bytes();
        if (script.size() >= kMinWitnessCommitmentSize &&
            std::equal(std::begin(kWitnessCommitmentHeader), std::end(kWitnessCommitmentHeader), script.begin())) {
            WitnessCommitment c;
            c.output_index = i;
            std::copy_n(script.begin() + 6, 32, c.hash.bytes.begin());
            return c;
        }
    }
    return std::nullopt;
}

uint256 compute_witness_commitment(const uint256& witness_root, const uint256& reserved_value) {
    return merkle_parent(witness_root, reserved_value);
}

std::optional<std::vector<uint256>> merkle_branch(std::span<const uint256> hashes, std::size_t index) {
    if (index >= hashes.size()) return std::nullopt;
    std::vector<uint256> branch;
    std::vector<uint256> level(hashes.begin(), hashes.end());
    while (level.size() > 1) {
        const std::size_t sibling = index ^ 1;
        // A missing sibling is the node itself, matching the duplication in hash_level. With 3
        // leaves and index 2, sibling 3 is absent, so leaf 2 is pushed; index becomes 1 and node 0
        // follows.
        branch.push_back(sibling < level.size() ? level[sibling] : level[index]);
        hash_level(level);
        index >>= 1;
    }
    return branch;
}

uint256 merkle_root_from_branch(uint256 leaf, std::span<const uint256> branch, std::size_t index) {
    for (const auto& sibling : branch) {
        // The low bit of index tells whether the running hash is a right child, which fixes the
        // order of the pair.
        leaf = (index & 1) ? merkle_parent(sibling, leaf) : merkle_parent(leaf, sibling);
        index >>= 1;
    }
    return leaf;
}

}  // namespace tarvenix::bitcoin
