/*
 * Renders proof failures as text and merges the two node lists of the proof walk. The merge
 * compares only the front nodes, so its output ascends only while both lists do; the caller keeps
 * the cursors between calls.
 */
#include "accumulator/proof.hpp"

namespace tarvenix::accumulator {

const char* name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::InvalidData: return "InvalidData";
    }
    return "Other";
}

std::string debug(const ProofError& e) {
    using Kind = ProofError::Kind;
    switch (e.kind()) {
        case Kind::Io: return std::string("Io(") + name(e.io_kind()) + ")";
        case Kind::InvalidTarget: return "InvalidTarget";
        case Kind::InvalidHash: return "InvalidHash";
        case Kind::OversizedAllocation:
            return "OversizedAllocation { requested: " + std::to_string(e.requested()) +
                   ", max: " + std::to_string(e.max()) + " }";
        case Kind::RootsMismatch: return "RootsMismatch";
        case Kind::MissingSibling: return "MissingSibling(" + std::to_string(e.position()) + ")";
        case Kind::MissingProofHash: return "MissingProofHash(" + std::to_string(e.position()) + ")";
        case Kind::DelHashesTargetsMismatch:
            return "DelHashesTargetsMismatch { targets: " + std::to_string(e.targets()) +
                   ", del_hashes: " + std::to_string(e.del_hashes()) + " }";
    }
    return "Unknown";
}

std::optional<ProofNode> Proof::get_next(std::span<const ProofNode> sorted, std::size_t& sorted_at,
                                         std::span<const ProofNode> computed, std::size_t& computed_at) {
    const bool have_sorted = sorted_at < sorted.size();
    const bool have_computed = computed_at < computed.size();
    // With sorted positions 4, 9 and computed position 8, successive calls yield 4, 8, 9. Equal
    // positions are not combined: both nodes come out, and walk_to_roots rejects such a repeat
    // below the roots as a missing sibling.
    if (have_sorted && (!have_computed || sorted[sorted_at].pos <= computed[computed_at].pos)) {
        // Returned as a copy, which stays valid when the caller appends to the computed list.
        return sorted[sorted_at++];
    }
    if (have_computed) return computed[computed_at++];
    return std::nullopt;
}

}  // namespace tarvenix::accumulator
