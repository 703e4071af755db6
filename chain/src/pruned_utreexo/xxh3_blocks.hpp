// XXH3-64 (seed 0, default secret) of inputs longer than 240 bytes, taken apart at its
// 1024-byte blocks: a hash can resume from the state kept at any block boundary, and runs of
// zero blocks are passed over without reading them. The digests are XXH3_64bits's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvenix::chain::detail::xxh3 {

constexpr std::size_t kBlockSize = 1024;
// Inputs up to this length take XXH3's short paths, which have no blocks.
constexpr std::size_t kShortInputMax = 240;

// The accumulators after some whole blocks.
struct Lanes {
    std::array<std::uint64_t, 8> acc;
};

Lanes initial();

// Consumes `count` whole blocks of `data`. The last block of an input (the one holding its
// last byte) is not one of them: `finish` takes it.
void consume_blocks(Lanes& lanes, const std::uint8_t* data, std::size_t count);
// The same for `count` blocks of zeros.
void consume_zero_blocks(Lanes& lanes, std::uint64_t count);

// Number of whole blocks an input of `length` bytes has before its last block.
constexpr std::uint64_t whole_blocks(std::uint64_t length) { return (length - 1) / kBlockSize; }
// How many bytes before the end of the input `finish` reads: the last block and the stripe
// before it.
constexpr std::uint64_t tail_size(std::uint64_t length) {
    const std::uint64_t last_block = length - whole_blocks(length) * kBlockSize;
    return last_block + 64 < length ? last_block + 64 : length;
}

// The digest of an input of `length` (> 240) bytes, given the lanes after its whole blocks
// and its last `tail_size(length)` bytes.
std::uint64_t finish(Lanes lanes, std::uint64_t length, std::span<const std::uint8_t> tail);

}  // namespace tarvenix::chain::detail::xxh3
