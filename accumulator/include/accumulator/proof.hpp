// Inclusion proofs for a batch of leaves, the proof failures, and the merge step of the walk
// that checks a proof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accumulator/node_hash.hpp"

namespace tarvenix::accumulator {

// The kind of an input/output failure, printed by its name.
enum class IoErrorKind : std::uint8_t { UnexpectedEof, InvalidData };

const char* name(IoErrorKind kind);

struct IoError {
    IoErrorKind kind = IoErrorKind::UnexpectedEof;
    std::string_view message;  // a fixed text describing the failure

    static IoError unexpected_eof() { return IoError{IoErrorKind::UnexpectedEof, "unexpected end of file"}; }

    friend bool operator==(const IoError&, const IoError&) = default;
};

// Why a proof failed. The numbering is part of the interface.
class ProofError {
public:
    enum class Kind : std::uint8_t {
        Io = 0,
        InvalidTarget = 1,             // a target outside the forest
        InvalidHash = 2,
        OversizedAllocation = 3,       // requested, max
        RootsMismatch = 4,             // a root the proof implies is none of the accumulator's
        MissingSibling = 5,            // local position of a node with no sibling to pair with
        MissingProofHash = 6,          // position
        DelHashesTargetsMismatch = 7,  // targets, del_hashes
    };

    static ProofError io(IoErrorKind kind) { return ProofError(Kind::Io, 0, 0, kind); }
    static ProofError invalid_target() { return ProofError(Kind::InvalidTarget); }
    static ProofError invalid_hash() { return ProofError(Kind::InvalidHash); }
    static ProofError oversized_allocation(std::uint64_t requested, std::uint64_t max) {
        return ProofError(Kind::OversizedAllocation, requested, max);
    }
    static ProofError roots_mismatch() { return ProofError(Kind::RootsMismatch); }
    static ProofError missing_sibling(std::uint64_t position) { return ProofError(Kind::MissingSibling, position); }
    static ProofError missing_proof_hash(std::uint64_t position) {
        return ProofError(Kind::MissingProofHash, position);
    }
    static ProofError del_hashes_targets_mismatch(std::uint64_t targets, std::uint64_t del_hashes) {
        return ProofError(Kind::DelHashesTargetsMismatch, targets, del_hashes);
    }

    Kind kind() const { return kind_; }
    IoErrorKind io_kind() const { return io_kind_; }
    std::uint64_t position() const { return first_; }    // MissingSibling, MissingProofHash
    std::uint64_t requested() const { return first_; }   // OversizedAllocation
    std::uint64_t max() const { return second_; }        // OversizedAllocation
    std::uint64_t targets() const { return first_; }     // DelHashesTargetsMismatch
    std::uint64_t del_hashes() const { return second_; } // DelHashesTargetsMismatch

    friend bool operator==(const ProofError&, const ProofError&) = default;

private:
    explicit ProofError(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0,
                        IoErrorKind io_kind = IoErrorKind::UnexpectedEof)
        : kind_(kind), io_kind_(io_kind), first_(first), second_(second) {}

    Kind kind_;
    IoErrorKind io_kind_;
    std::uint64_t first_;
    std::uint64_t second_;
};

// "MissingSibling(5)", "DelHashesTargetsMismatch { targets: 3, del_hashes: 2 }", "Io(UnexpectedEof)".
std::string debug(const ProofError& e);

// One node of the proof walk: a local position with its hash before and after the deletion.
struct ProofNode {
    std::uint64_t pos = 0;
    BitcoinNodeHash old_hash;
    BitcoinNodeHash new_hash;

    friend bool operator==(const ProofNode&, const ProofNode&) = default;
    // Position first, then the old hash, then the new one: the order of the walk.
    friend std::strong_ordering operator<=>(const ProofNode&, const ProofNode&) = default;
};

struct Proof {
    // Positions of the leaves being proven, in the 63-row numbering, in the order of the
    // deletion hashes they pair with.
    std::vector<std::uint64_t> targets;
    // Hashes of the positions get_proof_positions yields for the targets, ascending.
    std::vector<BitcoinNodeHash> hashes;

    friend bool operator==(const Proof&, const Proof&) = default;

    // The merge step of the walk: the next node of the sorted node list or of the computed
    // parents, whichever has the smaller position (the node list on a tie), advancing that
    // list's cursor; nullopt once both are used up.
    static std::optional<ProofNode> get_next(std::span<const ProofNode> sorted, std::size_t& sorted_at,
                                             std::span<const ProofNode> computed, std::size_t& computed_at);
};

}  // namespace tarvenix::accumulator
