#include "accumulator/util.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace tarvenix::accumulator {

bool is_root_position(std::uint64_t pos, std::uint64_t leaves, std::uint8_t rows) {
    const unsigned row = detect_row(pos, rows);
    const std::uint64_t mask = shl(1, rows + 1u) - 1;
    const std::uint64_t root = (shr(leaves & shl(mask, row + 1), row) | shl(mask, rows + 1u - row)) & mask;
    return (shr(leaves, row) & 1) != 0 && pos == root;
}

bool is_in_forest(std::uint64_t pos63, std::uint8_t rows) {
    const unsigned row = detect_row(pos63, 63);
    if (row > rows) return false;
    const std::uint64_t row_start63 = 0 - shl(1, 64 - row);
    return shr(pos63 - row_start63, rows - row) == 0;
}

Result<void, ProofError> translate_to_local(std::span<const std::uint64_t> positions, std::uint8_t rows,
                                            std::vector<std::uint64_t>& local) {
    for (const std::uint64_t pos : positions) {
        if (detect_row(pos, 63) > rows) return fail(ProofError::invalid_target());
    }
    local.clear();
    local.reserve(positions.size());
    for (const std::uint64_t pos : positions) {
        const unsigned row = detect_row(pos, 63);
        // pos - start63(row) + start_rows(row), modulo 2^64.
        local.push_back(row == 0 ? pos : pos + shl(1, 64 - row) + shl(1, rows + 1u) - shl(1, rows + 1u - row));
    }
    return {};
}

Result<std::vector<std::uint64_t>, ProofError> translate_to_local(std::span<const std::uint64_t> positions,
                                                                  std::uint8_t rows) {
    std::vector<std::uint64_t> local;
    TVX_TRY_VOID(translate_to_local(positions, rows, local));
    return local;
}

namespace {

// Open-addressing map from a sibling pair (position >> 1) to the flags of the proof-position
// walk for both of its positions, so that a position and its sibling cost one probe. Sized up
// front for the walk over in-forest targets; only stray positions can make it grow. Its
// slots live in the caller's buffer.
class PairFlags {
public:
    using Slot = ProofPositionScratch::PairSlot;

    // Room for the expected pairs at a load of at most three quarters.
    PairFlags(std::size_t expected_pairs, std::vector<Slot>& slots) : slots_(slots) {
        slots_.assign(std::bit_ceil(std::max<std::size_t>(16, expected_pairs / 3 * 4 + 4)), Slot{});
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    }

    static std::uint8_t computed(std::uint64_t pos) { return static_cast<std::uint8_t>(1u << (pos & 1)); }
    static std::uint8_t in_proof(std::uint64_t pos) { return static_cast<std::uint8_t>(4u << (pos & 1)); }

    // The flags of the pair holding a position, inserting the pair (with no flags) when absent.
    std::uint8_t& at(std::uint64_t pos) {
        if (4 * (used_ + 1) > 3 * slots_.size()) grow();
        const std::uint64_t key = pos >> 1;
        Slot& slot = find(key);
        if (!slot.used) {
            slot = Slot{key, true, 0};
            ++used_;
        }
        return slot.flags;
    }

private:
    Slot& find(std::uint64_t key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
        while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
        return slots_[i];
    }

    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(2 * slots_.size()));
        --shift_;
        for (const Slot& s : old) {
            if (s.used) find(s.key) = s;
        }
    }

    std::vector<Slot>& slots_;
    unsigned shift_;
    std::size_t used_ = 0;
};

// Least significant byte first, only as many bytes as the largest value has; `scratch` is
// reused as the other buffer.
void radix_sort(std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& scratch) {
    std::uint64_t all = 0;
    for (const std::uint64_t v : values) all |= v;
    scratch.resize(values.size());
    for (unsigned shift = 0; shift < 64 && (all >> shift) != 0; shift += 8) {
        std::size_t starts[257] = {};
        for (const std::uint64_t v : values) ++starts[((v >> shift) & 0xff) + 1];
        for (std::size_t b = 1; b < 257; ++b) starts[b] += starts[b - 1];
        for (const std::uint64_t v : values) scratch[starts[(v >> shift) & 0xff]++] = v;
        values.swap(scratch);
    }
}

// The most positions the walk can visit for n in-forest targets: each row holds at most n of
// them and no more than its width, plus the one position above a forest with no full tree.
std::size_t walk_bound(std::size_t n, std::uint8_t rows) {
    std::size_t bound = 1;
    for (unsigned r = 0; r <= rows; ++r) {
        const unsigned width_log = rows - r;
        bound += width_log >= 63 ? n : static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << width_log));
    }
    return bound;
}

}  // namespace

std::vector<std::uint64_t> get_proof_positions(std::span<const std::uint64_t> targets, std::uint64_t leaves,
                                               std::uint8_t rows) {
    ProofPositionScratch scratch;
    std::vector<std::uint64_t> positions;
    get_proof_positions(targets, leaves, rows, scratch, positions);
    return positions;
}

void get_proof_positions(std::span<const std::uint64_t> targets, std::uint64_t leaves, std::uint8_t rows,
                         ProofPositionScratch& scratch, std::vector<std::uint64_t>& proof) {
    proof.clear();
    if (targets.empty()) return;
    const std::size_t bound = walk_bound(targets.size(), rows);
    // Every pair the walk touches holds a position of the work list.
    PairFlags flags(bound, scratch.slots_);
    std::vector<std::uint64_t>& work = scratch.work_;
    work.reserve(bound);
    work.assign(targets.begin(), targets.end());
    for (const std::uint64_t t : targets) flags.at(t) |= PairFlags::computed(t);
    // Every position ever put into the proof set, once: a position leaves the set only after
    // it is computed, and a computed position is never put back.
    proof.reserve(bound);

    for (std::size_t i = 0; i < work.size(); ++i) {
        const std::uint64_t p = work[i];
        if (is_root_position(p, leaves, rows)) continue;
        const std::uint64_t s = sibling(p);
        std::uint8_t& pair = flags.at(p);
        if (pair & PairFlags::computed(s)) {
            pair &= static_cast<std::uint8_t>(~PairFlags::in_proof(p));
        } else if (!(pair & PairFlags::in_proof(s))) {
            pair |= PairFlags::in_proof(s);
            proof.push_back(s);
        }
        const std::uint64_t q = parent(p, rows);
        std::uint8_t& up = flags.at(q);
        if (!(up & PairFlags::computed(q))) {
            up |= PairFlags::computed(q);
            work.push_back(q);
        }
    }
    std::erase_if(proof, [&](std::uint64_t pos) { return !(flags.at(pos) & PairFlags::in_proof(pos)); });
    // The finished work list has room for every proof position: it serves as the scratch.
    radix_sort(proof, work);
}

Result<std::uint64_t, IoError> read_u64(bitcoin::ByteReader& reader) {
    const std::uint64_t v = reader.u64();
    if (!reader.ok()) return fail(IoError::unexpected_eof());
    return v;
}

}  // namespace tarvenix::accumulator
