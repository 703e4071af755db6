// A reference Utreexo forest for tests: it keeps every node and recomputes what changes,
// written from the definitions of rows, positions and the combination rule, independently of
// the accumulator's own position arithmetic and update.
//
// Nodes are addressed by (row, index in the row), which does not change as the forest grows;
// positions are derived from that only for proofs. A deleted leaf's sibling, with its whole
// subtree, takes the parent's place; a tree whose leaves are all deleted has an Empty root.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "accumulator/node_hash.hpp"
#include "accumulator/proof.hpp"

namespace tarvenix::testing {

class ReferenceForest {
public:
    using Hash = accumulator::BitcoinNodeHash;

    // Appends leaves in order. An Empty leaf takes its place in the count but holds nothing;
    // every other leaf must differ from the leaves held (std::invalid_argument otherwise).
    void add(std::span<const Hash> leaves);
    // Deletes these held leaves at once (std::out_of_range for a leaf not held).
    void remove(std::span<const Hash> leaves);
    // Proof of these held leaves: targets in the given order in the 63-row numbering, hashes
    // in ascending position of the forest's own size. The deletion hashes are the leaves.
    accumulator::Proof prove(std::span<const Hash> leaves) const;

    // Position of a held leaf in the 63-row numbering.
    std::optional<std::uint64_t> position_of(const Hash& leaf) const;
    // The held leaf at a position of the 63-row numbering.
    std::optional<Hash> leaf_at(std::uint64_t position) const;
    // Held leaves in (row, index) order.
    std::vector<Hash> held_leaves() const;

    // One root per tree, the largest first.
    std::vector<Hash> roots() const;
    // Leaves ever added.
    std::uint64_t leaves() const { return count_; }

private:
    struct Coord {
        unsigned row = 0;
        std::uint64_t index = 0;
        friend auto operator<=>(const Coord&, const Coord&) = default;
    };
    struct Node {
        Hash hash;
        bool leaf = false;
    };

    static Coord parent_of(Coord c) { return {c.row + 1, c.index / 2}; }
    static Coord sibling_of(Coord c) { return {c.row, c.index % 2 == 0 ? c.index + 1 : c.index - 1}; }
    static std::uint64_t position63(Coord c);
    unsigned rows() const;
    std::uint64_t local_position(Coord c) const;
    std::optional<Coord> root_of_row(unsigned row) const;
    bool is_root(Coord c) const;
    Hash value(Coord c) const;

    // Recomputes a node from its children: their hash when both hold something, the one that
    // does moved up into its place, or nothing.
    void settle(Coord c);
    void move_up(Coord child);

    std::map<Coord, Node> nodes_;    // every node that holds something
    std::map<Hash, Coord> leaf_at_;  // where each held leaf is
    std::uint64_t count_ = 0;
};

}  // namespace tarvenix::testing
