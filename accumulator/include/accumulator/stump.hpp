// The compact accumulator state: the leaf count and one root per tree of the forest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "accumulator/node_hash.hpp"
#include "accumulator/proof.hpp"
#include "accumulator/util.hpp"
#include "base/result.hpp"
#include "bitcoin/serialize.hpp"

namespace tarvenix::accumulator {

// Accumulator failure. It has no display text of its own: messages show its debugging form.
class StumpError {
public:
    enum class Kind : std::uint8_t { Io, InvalidProof, RootsMismatch };

    static StumpError io(IoError e) { return StumpError(Payload(std::in_place_index<0>, e)); }
    static StumpError invalid_proof(ProofError e) { return StumpError(Payload(std::in_place_index<1>, e)); }
    // The roots do not agree with the leaf count, or the leaf count would overflow.
    static StumpError roots_mismatch() { return StumpError(Payload(std::in_place_index<2>)); }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    const IoError& io_error() const;        // kind Io
    const ProofError& proof_error() const;  // kind InvalidProof

    friend bool operator==(const StumpError&, const StumpError&) = default;

private:
    struct NoPayload {
        friend bool operator==(const NoPayload&, const NoPayload&) = default;
    };
    using Payload = std::variant<IoError, ProofError, NoPayload>;
    explicit StumpError(Payload p) : payload_(std::move(p)) {}
    Payload payload_;
};

// "Io(UnexpectedEof)", "InvalidProof(MissingSibling(5))", "RootsMismatch".
std::string debug(const StumpError& e);

// What one modify call did, for measurement.
struct ModifyStats {
    std::uint64_t parent_hashes = 0;
};

// Working memory of modify for a caller that applies one block after another: a block's proof
// walk needs megabytes, which fresh buffers would take from the system (and give back) on
// every call. Its contents mean nothing between calls; one call at a time.
struct ModifyScratch {
    std::vector<std::uint64_t> local_targets;
    std::vector<std::uint64_t> needed;
    ProofPositionScratch positions;
    std::vector<ProofNode> nodes;     // the sorted node list of the walk
    std::vector<ProofNode> computed;  // parents made by the walk
    std::vector<ProofNode> found;     // nodes that landed on root positions
};

// Invariant: one root per set bit of `leaves`, the largest tree first; a tree whose leaves
// were all deleted keeps an Empty root. `leaves` counts every leaf ever added, below 2^63.
struct Stump {
    std::vector<BitcoinNodeHash> roots;
    std::uint64_t leaves = 0;

    friend bool operator==(const Stump&, const Stump&) = default;

    // Checks the proof for the leaves being deleted (one hash per target, in target order),
    // deletes them, then adds the new leaves in order. An empty deletion list skips the proof.
    // The Stump itself is never changed.
    Result<Stump, StumpError> modify(std::span<const BitcoinNodeHash> additions,
                                     std::span<const BitcoinNodeHash> del_hashes, const Proof& proof,
                                     ModifyStats* stats = nullptr) const;
    // The same, working in `scratch`.
    Result<Stump, StumpError> modify(std::span<const BitcoinNodeHash> additions,
                                     std::span<const BitcoinNodeHash> del_hashes, const Proof& proof,
                                     ModifyScratch& scratch, ModifyStats* stats = nullptr) const;

    // Whether the proof shows the leaves with these hashes (one per target) to be in the
    // accumulator, without updating it.
    Result<void, StumpError> verify(const Proof& proof, std::span<const BitcoinNodeHash> target_hashes) const;

    // Stored form: leaves (u64), root count (u64), then per root a tag byte (0 Empty,
    // 1 Placeholder, 2 Present) and, for Present, its 32 bytes; all little-endian.
    void serialize(bitcoin::ByteWriter& out) const;
    // Reads the stored form, leaving any bytes after the last root unread.
    static Result<Stump, StumpError> deserialize(bitcoin::ByteReader& in);
};

}  // namespace tarvenix::accumulator
