// Arithmetic of forest positions.
//
// A forest of R rows (0 to 63) numbers its nodes row by row: row 0 (the leaves) holds
// positions 0 to 2^R - 1, row r starts at 2^(R+1) - 2^(R+1-r) and holds 2^(R-r) positions.
// Proofs travel in the numbering of 63 rows and are translated into the forest's own.
// Every shift here goes through shl/shr, which give 0 for 64 bits or more, so positions above
// the forest's end give defined results (never roots of a well-formed accumulator).
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "accumulator/proof.hpp"
#include "base/result.hpp"
#include "bitcoin/serialize.hpp"

namespace tarvenix::accumulator {

constexpr std::uint64_t shl(std::uint64_t x, unsigned n) { return n >= 64 ? 0 : x << n; }
constexpr std::uint64_t shr(std::uint64_t x, unsigned n) { return n >= 64 ? 0 : x >> n; }

// Rows of the forest of n leaves: 0 for 0 leaves, otherwise ceil(log2 n).
constexpr std::uint8_t tree_rows(std::uint64_t n) {
    return n == 0 ? 0 : static_cast<std::uint8_t>(64 - std::countl_zero(n - 1));
}

// Row of a position in a forest of `rows` rows (at most 63): the run of 1 bits from bit
// `rows` downwards. Bits above `rows` are ignored; a run through bit 0 gives rows + 1.
constexpr std::uint8_t detect_row(std::uint64_t pos, std::uint8_t rows) {
    const unsigned top = rows > 63 ? 63 : rows;
    return static_cast<std::uint8_t>(std::countl_one(pos << (63 - top)));
}

bool is_root_position(std::uint64_t pos, std::uint64_t leaves, std::uint8_t rows);

// Parent in a forest of `rows` rows; the left child of a pair has the even position.
constexpr std::uint64_t parent(std::uint64_t pos, std::uint8_t rows) { return (pos >> 1) | shl(1, rows); }
constexpr std::uint64_t sibling(std::uint64_t pos) { return pos ^ 1; }

// Whether a position of the 63-row numbering names a node of the forest of `rows` rows: its
// row is at most `rows` and it lies within that row's width there.
bool is_in_forest(std::uint64_t pos63, std::uint8_t rows);

// Brings positions of the 63-row numbering into the forest of `rows` rows, in input order.
// Fails with InvalidTarget (translating nothing) when any position's row exceeds `rows`.
Result<std::vector<std::uint64_t>, ProofError> translate_to_local(std::span<const std::uint64_t> positions,
                                                                  std::uint8_t rows);
// The same into `local`, replacing its contents and reusing its capacity.
Result<void, ProofError> translate_to_local(std::span<const std::uint64_t> positions, std::uint8_t rows,
                                            std::vector<std::uint64_t>& local);

// Working memory of get_proof_positions, for callers that keep it from one call to the next.
class ProofPositionScratch {
public:
    // One sibling pair of the walk: the pair's key (position >> 1) and its flags.
    struct PairSlot {
        std::uint64_t key = 0;
        bool used = false;
        std::uint8_t flags = 0;
    };

private:
    friend void get_proof_positions(std::span<const std::uint64_t>, std::uint64_t, std::uint8_t,
                                    ProofPositionScratch&, std::vector<std::uint64_t>&);
    std::vector<PairSlot> slots_;
    std::vector<std::uint64_t> work_;
};

// The positions, ascending, whose hashes a proof must supply for the (local) targets.
std::vector<std::uint64_t> get_proof_positions(std::span<const std::uint64_t> targets, std::uint64_t leaves,
                                               std::uint8_t rows);
// The same into `positions`, replacing its contents; no allocation once `scratch` and
// `positions` have grown to a proof of this size.
void get_proof_positions(std::span<const std::uint64_t> targets, std::uint64_t leaves, std::uint8_t rows,
                         ProofPositionScratch& scratch, std::vector<std::uint64_t>& positions);

// Exactly 8 bytes, little-endian; a short input fails with UnexpectedEof.
Result<std::uint64_t, IoError> read_u64(bitcoin::ByteReader& reader);

}  // namespace tarvenix::accumulator
