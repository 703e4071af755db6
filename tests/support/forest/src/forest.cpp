/*
 * Edits leaves first, then rebuilds their ancestors bottom-up through settle, which hashes two
 * children or has move_up lift the only one left. nodes_ and leaf_at_ are kept in step, so a held
 * leaf is found by hash or by coordinate. count_ alone fixes the shape of the trees: it grows in
 * add and stays put in remove, so roots keep their places after deletions. Proofs and lookups only
 * read this state and turn coordinates into positions.
 */
#include "forest/forest.hpp"

#include <set>
#include <stdexcept>
#include <tuple>

#include "bitcoin/hash.hpp"

namespace tarvenix::testing {

namespace {
using Hash = accumulator::BitcoinNodeHash;

// Order matters: swapping left and right gives a different parent hash.
Hash hash_pair(const Hash& left, const Hash& right) {
    Bytes data(left.bytes().begin(), left.bytes().end());
    data.insert(data.end(), right.bytes().begin(), right.bytes().end());
    return Hash(bitcoin::sha512_256(data));
}
}  // namespace

// For example, (0, 5) is 5, (1, 0) is 2^63 and (2, 0) is 2^63 + 2^62, whatever the leaf count.
std::uint64_t ReferenceForest::position63(Coord c) {
    // Row r of the 63-row forest starts after rows 0 .. r-1, of 2^(63 - k) positions each.
    std::uint64_t start = 0;
    for (unsigned k = 0; k < c.row; ++k) start += std::uint64_t{1} << (63 - k);
    return start + c.index;
}

// The smallest r with 2^r >= count_: 5 leaves give 3, while 0 or 1 leaf gives 0.
unsigned ReferenceForest::rows() const {
    unsigned r = 0;
    while ((std::uint64_t{1} << r) < count_) ++r;
    return r;
}

// Depends on count_, unlike position63: with 5 leaves rows() is 3, so (1, 0) is 8; with 4 leaves
// it is 4.
std::uint64_t ReferenceForest::local_position(Coord c) const {
    const unsigned total = rows();
    std::uint64_t start = 0;
    for (unsigned k = 0; k < c.row; ++k) start += std::uint64_t{1} << (total - k);
    return start + c.index;
}

// A tree of 2^row leaves exists exactly when that bit of count_ is set. With 7 leaves, row 1 has 4
// leaves before it, so its root is (1, 2), over leaves 4 and 5.
std::optional<ReferenceForest::Coord> ReferenceForest::root_of_row(unsigned row) const {
    const std::uint64_t size = std::uint64_t{1} << row;
    if ((count_ & size) == 0) return std::nullopt;
    // The trees lie left to right, largest first: this one follows every larger tree.
    const std::uint64_t leaves_before = count_ - count_ % (2 * size);
    return Coord{row, leaves_before / size};
}

bool ReferenceForest::is_root(Coord c) const {
    const auto root = root_of_row(c.row);
    return root && *root == c;
}

// A coordinate absent from nodes_ reads as Empty, so Empty is not stored as a node.
ReferenceForest::Hash ReferenceForest::value(Coord c) const {
    const auto it = nodes_.find(c);
    return it == nodes_.end() ? Hash::empty() : it->second.hash;
}

// Every node rises one row and keeps its depth and offset below the subtree's top. Moving (1, 1)
// to (2, 0) takes leaves (0, 2) and (0, 3) to (1, 0) and (1, 1). Hashes are copied unchanged,
// since nothing beneath them changes.
void ReferenceForest::move_up(Coord child) {
    const Coord target = parent_of(child);
    // Collect the child's subtree by depth and offset below it, then clear the parent's.
    std::vector<std::tuple<unsigned, std::uint64_t, Node>> moved;
    for (unsigned depth = 0; depth <= child.row; ++depth) {
        const unsigned row = child.row - depth;
        const std::uint64_t first = child.index << depth;
        for (auto it = nodes_.lower_bound(Coord{row, first}); it != nodes_.end() && it->first.row == row &&
                                                               it->first.index < first + (std::uint64_t{1} << depth);
             ++it) {
            moved.emplace_back(depth, it->first.index - first, it->second);
        }
    }
    // The old place lies inside the target's subtree, so clearing must wait until the copies are
    // taken.
    for (unsigned depth = 0; depth <= target.row; ++depth) {
        const unsigned row = target.row - depth;
        const std::uint64_t first = target.index << depth;
        nodes_.erase(nodes_.lower_bound(Coord{row, first}),
                     nodes_.lower_bound(Coord{row, first + (std::uint64_t{1} << depth)}));
    }
    for (const auto& [depth, offset, node] : moved) {
        const Coord at{target.row - depth, (target.index << depth) + offset};
        nodes_[at] = node;
        if (node.leaf) leaf_at_[node.hash] = at;
    }
}

// Needs c.row >= 1 and both children already final.
void ReferenceForest::settle(Coord c) {
    const Coord left{c.row - 1, c.index * 2};
    const Coord right{c.row - 1, c.index * 2 + 1};
    const bool has_left = nodes_.contains(left);
    const bool has_right = nodes_.contains(right);
    if (has_left && has_right) {
        nodes_[c] = Node{hash_pair(value(left), value(right)), false};
    } else if (has_left) {
        move_up(left);
    } else if (has_right) {
        move_up(right);
    } else {
        nodes_.erase(c);
    }
}

void ReferenceForest::add(std::span<const Hash> leaves) {
    for (const Hash& leaf : leaves) {
        Coord c{0, count_};
        if (!leaf.is_empty()) {
            if (leaf_at_.contains(leaf)) throw std::invalid_argument("leaf already held: " + leaf.to_string());
            nodes_[c] = Node{leaf, true};
            leaf_at_[leaf] = c;
        }
        // Each full tree of the new leaf's size to its left joins it.
        for (unsigned h = 0; ((count_ >> h) & 1) != 0; ++h) {
            c = parent_of(c);
            settle(c);
        }
        ++count_;
    }
}

void ReferenceForest::remove(std::span<const Hash> leaves) {
    // A set, so two deleted siblings settle their parent only once.
    std::set<Coord> pending;
    for (const Hash& leaf : leaves) {
        const auto it = leaf_at_.find(leaf);
        if (it == leaf_at_.end()) throw std::out_of_range("leaf not held: " + leaf.to_string());
        const Coord c = it->second;
        nodes_.erase(c);
        leaf_at_.erase(it);
        if (!is_root(c)) pending.insert(parent_of(c));
    }
    // Lowest row first, so that both children of a node are final when it is recomputed.
    while (!pending.empty()) {
        // Coord orders by row first. Finishing lower rows also means that no pending coordinate
        // lies inside a subtree when move_up shifts it.
        const Coord c = *pending.begin();
        pending.erase(pending.begin());
        settle(c);
        if (!is_root(c)) pending.insert(parent_of(c));
    }
}

accumulator::Proof ReferenceForest::prove(std::span<const Hash> leaves) const {
    accumulator::Proof proof;
    std::set<Coord> paths;  // every node from a target up to its root
    for (const Hash& leaf : leaves) {
        Coord c = leaf_at_.at(leaf);
        proof.targets.push_back(position63(c));
        for (;; c = parent_of(c)) {
            paths.insert(c);
            if (is_root(c)) break;
        }
    }
    std::map<std::uint64_t, Hash> needed;  // by local position
    for (const Coord c : paths) {
        if (is_root(c)) continue;
        const Coord s = sibling_of(c);
        // A sibling on another path can be computed from the targets, so it is left out. With 4
        // leaves, proving leaf 0 needs positions 1 and 5; proving leaves 0 and 1 needs only 5.
        if (!paths.contains(s)) needed.emplace(local_position(s), value(s));
    }
    for (const auto& [pos, hash] : needed) proof.hashes.push_back(hash);
    return proof;
}

std::optional<std::uint64_t> ReferenceForest::position_of(const Hash& leaf) const {
    const auto it = leaf_at_.find(leaf);
    if (it == leaf_at_.end()) return std::nullopt;
    return position63(it->second);
}

std::optional<ReferenceForest::Hash> ReferenceForest::leaf_at(std::uint64_t position) const {
    for (const auto& [hash, coord] : leaf_at_) {
        if (position63(coord) == position) return hash;
    }
    return std::nullopt;
}

std::vector<ReferenceForest::Hash> ReferenceForest::held_leaves() const {
    std::vector<Hash> out;
    for (const auto& [coord, node] : nodes_) {
        if (node.leaf) out.push_back(node.hash);
    }
    return out;
}

std::vector<ReferenceForest::Hash> ReferenceForest::roots() const {
    std::vector<Hash> out;
    for (unsigned row = 64; row-- > 0;) {
        // An emptied tree still yields an Empty entry, so the result has one hash per set bit of
        // count_.
        if (const auto root = root_of_row(row)) out.push_back(value(*root));
    }
    return out;
}

}  // namespace tarvenix::testing
