#include "accumulator/stump.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "accumulator/util.hpp"

namespace tarvenix::accumulator {

const IoError& StumpError::io_error() const {
    if (kind() != Kind::Io) result_misuse();
    return std::get<0>(payload_);
}

const ProofError& StumpError::proof_error() const {
    if (kind() != Kind::InvalidProof) result_misuse();
    return std::get<1>(payload_);
}

std::string debug(const StumpError& e) {
    switch (e.kind()) {
        case StumpError::Kind::Io: return std::string("Io(") + name(e.io_error().kind) + ")";
        case StumpError::Kind::InvalidProof: return "InvalidProof(" + debug(e.proof_error()) + ")";
        case StumpError::Kind::RootsMismatch: return "RootsMismatch";
    }
    return "Unknown";
}

namespace {

constexpr std::string_view kBadTagMessage = "unexpected tag for AccumulatorHash";

bool roots_fit_leaves(const Stump& s) {
    return (s.leaves >> 63) == 0 && s.roots.size() == static_cast<std::size_t>(std::popcount(s.leaves));
}

// The new hash of a parent: the hash of both children when both are non-empty, otherwise the
// one that is (a deleted node's sibling takes the parent's place), otherwise Empty.
BitcoinNodeHash combine(const BitcoinNodeHash& left, const BitcoinNodeHash& right, std::uint64_t& hashes) {
    if (left.is_empty()) return right;
    if (right.is_empty()) return left;
    ++hashes;
    return parent_hash(left, right);
}

// The proof's node list, sorted by position, then old hash, then new hash, into `b.nodes`:
// one node per target (new hash Empty when deleting, the target hash itself when only
// verifying) and one per needed position that the proof has a hash for.
Result<void, ProofError> sorted_nodes(const Proof& proof, std::span<const BitcoinNodeHash> target_hashes,
                                      bool deleting, std::uint64_t leaves, std::uint8_t rows, ModifyScratch& b) {
    if (target_hashes.size() != proof.targets.size()) {
        return fail(ProofError::del_hashes_targets_mismatch(proof.targets.size(), target_hashes.size()));
    }
    TVX_TRY_VOID(translate_to_local(proof.targets, rows, b.local_targets));
    const std::vector<std::uint64_t>& local = b.local_targets;
    // Translation maps a row-0 position of any size unchanged; one past the leaves' row would
    // alias a node of a higher row.
    for (const std::uint64_t t : proof.targets) {
        if (!is_in_forest(t, rows)) return fail(ProofError::invalid_target());
    }
    get_proof_positions(local, leaves, rows, b.positions, b.needed);
    const std::vector<std::uint64_t>& needed = b.needed;
    const std::size_t n = local.size();
    const std::size_t m = std::min(needed.size(), proof.hashes.size());

    // Targets go to the tail, sorted, and are merged forwards with the proof nodes (already
    // in position order). The write cursor stays behind the unread targets until the proof
    // nodes are used up, and from then on the remaining targets are already in place.
    std::vector<ProofNode>& nodes = b.nodes;
    nodes.resize(n + m);
    for (std::size_t i = 0; i < n; ++i) {
        const BitcoinNodeHash& h = target_hashes[i];
        nodes[m + i] = ProofNode{local[i], h, deleting ? BitcoinNodeHash::empty() : h};
    }
    std::sort(nodes.begin() + static_cast<std::ptrdiff_t>(m), nodes.end());
    std::size_t w = 0;
    std::size_t t = m;
    for (std::size_t j = 0; j < m;) {
        const ProofNode p{needed[j], proof.hashes[j], proof.hashes[j]};
        if (t < n + m && nodes[t] < p) {
            nodes[w++] = nodes[t++];
        } else {
            nodes[w++] = p;
            ++j;
        }
    }
    return {};
}

// The walk over the sorted nodes, pairing each non-root node with its sibling and queueing
// their parent; puts the nodes that landed on root positions, in position order, into
// `b.found`. `make_parent(left, right, parent_pos)` builds a parent node.
template <class MakeParent>
Result<void, ProofError> walk_to_roots(std::uint64_t leaves, std::uint8_t rows, MakeParent make_parent,
                                       ModifyScratch& b) {
    const std::span<const ProofNode> sorted = b.nodes;
    // Each parent takes two nodes and gives one, so there are never more parents than nodes.
    std::vector<ProofNode>& computed = b.computed;
    computed.clear();
    computed.reserve(sorted.size());
    const auto max_roots = static_cast<std::size_t>(std::popcount(leaves));
    std::vector<ProofNode>& roots = b.found;
    roots.clear();
    roots.reserve(max_roots);
    // More nodes on root positions than there are roots cannot all match.
    bool surplus_roots = false;
    std::size_t sorted_at = 0;
    std::size_t computed_at = 0;
    while (const auto node = Proof::get_next(sorted, sorted_at, computed, computed_at)) {
        if (is_root_position(node->pos, leaves, rows)) {
            if (roots.size() < max_roots) {
                roots.push_back(*node);
            } else {
                surplus_roots = true;
            }
            continue;
        }
        const auto next = Proof::get_next(sorted, sorted_at, computed, computed_at);
        // A pair is an even position and the one after it; anything else (an odd node first,
        // or a copy of the same node) has no sibling.
        if (!next || (node->pos & 1) != 0 || next->pos != node->pos + 1) {
            return fail(ProofError::missing_sibling(node->pos));
        }
        computed.push_back(make_parent(*node, *next, parent(node->pos, rows)));
    }
    if (surplus_roots) return fail(ProofError::roots_mismatch());
    return {};
}

[[noreturn]] void invariant_failed(const char* message) {
    std::fprintf(stderr, "accumulator invariant broken: %s\n", message);
    std::abort();
}

}  // namespace

Result<Stump, StumpError> Stump::modify(std::span<const BitcoinNodeHash> additions,
                                        std::span<const BitcoinNodeHash> del_hashes, const Proof& proof,
                                        ModifyStats* stats) const {
    ModifyScratch scratch;
    return modify(additions, del_hashes, proof, scratch, stats);
}

Result<Stump, StumpError> Stump::modify(std::span<const BitcoinNodeHash> additions,
                                        std::span<const BitcoinNodeHash> del_hashes, const Proof& proof,
                                        ModifyScratch& scratch, ModifyStats* stats) const {
    if (!roots_fit_leaves(*this)) return fail(StumpError::roots_mismatch());
    std::uint64_t new_leaves = 0;
    if (__builtin_add_overflow(leaves, additions.size(), &new_leaves) || (new_leaves >> 63) != 0) {
        return fail(StumpError::roots_mismatch());
    }

    std::uint64_t hashes = 0;
    // Never more than one root per bit of the count, plus the tree being built.
    std::vector<BitcoinNodeHash> new_roots;
    new_roots.reserve(64);
    if (del_hashes.empty()) {
        new_roots.assign(roots.begin(), roots.end());
    } else {
        const std::uint8_t rows = tree_rows(leaves);
        if (auto sorted = sorted_nodes(proof, del_hashes, true, leaves, rows, scratch); !sorted)
            return fail(StumpError::invalid_proof(sorted.error()));
        auto walked = walk_to_roots(leaves, rows, [&](const ProofNode& l, const ProofNode& r, std::uint64_t pos) {
            ++hashes;
            return ProofNode{pos, parent_hash(l.old_hash, r.old_hash), combine(l.new_hash, r.new_hash, hashes)};
        }, scratch);
        if (!walked) return fail(StumpError::invalid_proof(walked.error()));
        const std::vector<ProofNode>& found = scratch.found;
        // Every root the proof implies must be one of ours; the others stay as they are.
        std::uint64_t matched = 0;  // one bit per found root (at most 63 of them)
        for (const BitcoinNodeHash& root : roots) {
            std::size_t k = 0;
            while (k < found.size() && (((matched >> k) & 1) != 0 || found[k].old_hash != root)) ++k;
            if (k < found.size()) {
                matched |= std::uint64_t{1} << k;
                new_roots.push_back(found[k].new_hash);
            } else {
                new_roots.push_back(root);
            }
        }
        if (static_cast<std::size_t>(std::popcount(matched)) != found.size()) {
            return fail(StumpError::invalid_proof(ProofError::roots_mismatch()));
        }
    }

    std::uint64_t count = leaves;
    for (const BitcoinNodeHash& leaf : additions) {
        BitcoinNodeHash node = leaf;
        for (unsigned h = 0; ((count >> h) & 1) != 0; ++h) {
            if (new_roots.empty()) invariant_failed("the current tree's bit is set, it must be populated");
            node = combine(new_roots.back(), node, hashes);
            new_roots.pop_back();
        }
        new_roots.push_back(node);
        ++count;
    }
    if (stats) stats->parent_hashes = hashes;
    return Stump{std::move(new_roots), new_leaves};
}

Result<void, StumpError> Stump::verify(const Proof& proof, std::span<const BitcoinNodeHash> target_hashes) const {
    if (!roots_fit_leaves(*this)) return fail(StumpError::roots_mismatch());
    const std::uint8_t rows = tree_rows(leaves);
    ModifyScratch b;
    if (auto sorted = sorted_nodes(proof, target_hashes, false, leaves, rows, b); !sorted)
        return fail(StumpError::invalid_proof(sorted.error()));
    std::uint64_t unused_count = 0;
    auto walked = walk_to_roots(leaves, rows, [&](const ProofNode& l, const ProofNode& r, std::uint64_t pos) {
        const BitcoinNodeHash h = combine(l.new_hash, r.new_hash, unused_count);
        return ProofNode{pos, h, h};
    }, b);
    if (!walked) return fail(StumpError::invalid_proof(walked.error()));
    // Found roots come in ascending position, that is from the smallest tree: match them
    // against our roots read from the last.
    std::size_t k = roots.size();
    for (const ProofNode& f : b.found) {
        while (k > 0 && roots[k - 1] != f.new_hash) --k;
        if (k == 0) return fail(StumpError::invalid_proof(ProofError::roots_mismatch()));
        --k;
    }
    return {};
}

void Stump::serialize(bitcoin::ByteWriter& out) const {
    out.u64(leaves);
    out.u64(roots.size());
    for (const BitcoinNodeHash& root : roots) {
        out.u8(static_cast<std::uint8_t>(root.kind()));
        if (root.is_present()) out.bytes(root.bytes());
    }
}

Result<Stump, StumpError> Stump::deserialize(bitcoin::ByteReader& in) {
    const auto leaves = read_u64(in);
    if (!leaves) return fail(StumpError::io(leaves.error()));
    const auto count = read_u64(in);
    if (!count) return fail(StumpError::io(count.error()));
    Stump s;
    s.leaves = *leaves;
    // Checked before any root is read, which also bounds the root count by 63.
    if ((s.leaves >> 63) != 0 || *count != static_cast<std::uint64_t>(std::popcount(s.leaves))) {
        return fail(StumpError::roots_mismatch());
    }
    s.roots.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint8_t tag = in.u8();
        if (!in.ok()) return fail(StumpError::io(IoError::unexpected_eof()));
        switch (static_cast<BitcoinNodeHash::Kind>(tag)) {
            case BitcoinNodeHash::Kind::Empty: s.roots.push_back(BitcoinNodeHash::empty()); break;
            case BitcoinNodeHash::Kind::Placeholder: s.roots.push_back(BitcoinNodeHash::placeholder()); break;
            case BitcoinNodeHash::Kind::Present: {
                BitcoinNodeHash::Bytes32 bytes;
                in.read_into(bytes.data(), bytes.size());
                if (!in.ok()) return fail(StumpError::io(IoError::unexpected_eof()));
                s.roots.emplace_back(bytes);
                break;
            }
            default: return fail(StumpError::io(IoError{IoErrorKind::InvalidData, kBadTagMessage}));
        }
    }
    return s;
}

}  // namespace tarvenix::accumulator
