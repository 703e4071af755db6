/*
 * Computes XXH3 64-bit digests in three steps: start the lanes, absorb whole 1024-byte blocks,
 * then finish with the tail. Both block consumers end each block with a scramble and leave the
 * lanes in the same form, so real and zero blocks can be mixed in input order. The key tables they
 * read are derived from the secret at compile time. The caller must keep the last block, even a
 * full one, out of the consumers, because the finishing step takes it without a scramble.
 */
#include "xxh3_blocks.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

namespace tarvenix::chain::detail::xxh3 {

namespace {

// XXH3's default secret.
constexpr std::uint8_t kSecret[192] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

constexpr std::uint64_t kPrime32_1 = 0x9E3779B1U, kPrime32_2 = 0x85EBCA77U, kPrime32_3 = 0xC2B2AE3DU;
constexpr std::uint64_t kPrime64_1 = 0x9E3779B185EBCA87ULL, kPrime64_2 = 0xC2B2AE3D27D4EB4FULL,
                        kPrime64_3 = 0x165667B19E3779F9ULL, kPrime64_4 = 0x85EBCA77C2B2AE63ULL,
                        kPrime64_5 = 0x27D4EB2F165667C5ULL;

constexpr std::size_t kStripe = 64;
// (192 - 64) / 8 = 16 stripes: each stripe moves 8 bytes along the secret.
constexpr std::size_t kStripesPerBlock = (sizeof kSecret - kStripe) / 8;
static_assert(kStripesPerBlock * kStripe == kBlockSize);
constexpr std::size_t kScrambleSecret = sizeof kSecret - kStripe;
// 192 - 64 - 7 = 121, not a multiple of 8, so the last stripe never shares its keys with a regular
// one.
constexpr std::size_t kLastStripeSecret = sizeof kSecret - kStripe - 7;
constexpr std::size_t kMergeSecret = 11;

constexpr std::uint64_t le64(const std::uint8_t* p) {
    // memcpy cannot run in a constant expression, so the compile-time tables take the byte loop;
    // it yields the same little-endian value.
    if (std::is_constant_evaluated()) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
        return v;
    }
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
}

template <std::size_t offset, std::size_t count>
constexpr std::array<std::uint64_t, count> secret_words() {
    std::array<std::uint64_t, count> words{};
    for (std::size_t i = 0; i < count; ++i) words[i] = le64(kSecret + offset + 8 * i);
    return words;
}
// 23 words: stripe 15, the last of a block, uses words 15 to 22, which end at secret byte 184.
constexpr auto kStripeKeys = secret_words<0, kStripesPerBlock + 7>();  // stripe s uses [s, s + 8)
constexpr auto kScrambleKeys = secret_words<kScrambleSecret, 8>();

// Adds each data word to the neighbouring lane (i ^ 1 swaps 0 with 1, 2 with 3) and the product of
// the keyed word's 32-bit halves to its own lane, modulo 2^64. What is added does not depend on
// the lanes' earlier values, which is why a block of zeros reduces to one constant per lane.
void accumulate_stripe(Lanes& l, const std::uint8_t* in, const std::uint64_t* keys) {
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint64_t data = le64(in + 8 * i);
        const std::uint64_t key = data ^ keys[i];
        l.acc[i ^ 1] += data;
        l.acc[i] += (key & 0xFFFFFFFFU) * (key >> 32);
    }
}

constexpr std::uint64_t scramble(std::uint64_t acc, std::size_t lane) {
    acc ^= acc >> 47;
    acc ^= kScrambleKeys[lane];
    return acc * kPrime32_1;
}

// What one block of zeros adds to each lane before the scramble: its data words are zero,
// so only the secret's products remain.
constexpr std::array<std::uint64_t, 8> zero_block_sums() {
    std::array<std::uint64_t, 8> sums{};
    for (std::size_t s = 0; s < kStripesPerBlock; ++s)
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint64_t key = kStripeKeys[s + i];
            sums[i] += (key & 0xFFFFFFFFU) * (key >> 32);
        }
    return sums;
}
constexpr std::array<std::uint64_t, 8> kZeroBlockSums = zero_block_sums();

// Xors the low and high halves of the full 128-bit product, so the high bits still count.
std::uint64_t mul128_fold64(std::uint64_t a, std::uint64_t b) {
    __extension__ using u128 = unsigned __int128;
    const u128 product = static_cast<u128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

Lanes initial() { return {{kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3, kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1}}; }

void consume_blocks(Lanes& lanes, const std::uint8_t* data, std::size_t count) {
    for (std::size_t b = 0; b < count; ++b, data += kBlockSize) {
        for (std::size_t s = 0; s < kStripesPerBlock; ++s) accumulate_stripe(lanes, data + s * kStripe, &kStripeKeys[s]);
        for (std::size_t i = 0; i < 8; ++i) lanes.acc[i] = scramble(lanes.acc[i], i);
    }
}

void consume_zero_blocks(Lanes& lanes, std::uint64_t count) {
    // No byte is read: each lane adds its constant and is scrambled, once per block. The
    // lanes are independent, so their steps overlap.
    std::array<std::uint64_t, 8> acc = lanes.acc;
    // A count of zero leaves the lanes unchanged.
    for (std::uint64_t b = 0; b < count; ++b) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; ++i) acc[i] = scramble(acc[i] + kZeroBlockSums[i], i);
    }
    lanes.acc = acc;
}

// The lanes are passed by value, so the caller's copy stays at its block boundary and can be
// extended further.
std::uint64_t finish(Lanes lanes, std::uint64_t length, std::span<const std::uint8_t> tail) {
    // Between 1 and 1024: a length of 2048 has one whole block and leaves 1024 bytes here, not 0.
    const std::size_t last_block = static_cast<std::size_t>(length - whole_blocks(length) * kBlockSize);
    const std::uint8_t* end = tail.data() + tail.size();
    const std::uint8_t* block = end - last_block;
    // The - 1 holds back the stripe with the last byte: 1024 bytes give 15 regular stripes, not
    // 16.
    for (std::size_t s = 0; s < (last_block - 1) / kStripe; ++s)
        accumulate_stripe(lanes, block + s * kStripe, &kStripeKeys[s]);
    constexpr auto kLastStripeKeys = secret_words<kLastStripeSecret, 8>();
    // Takes the final 64 bytes, which may overlap bytes already read. With a length of 1025 the
    // last block is 1 byte, so 63 bytes come from the block before it.
    accumulate_stripe(lanes, end - kStripe, kLastStripeKeys.data());

    std::uint64_t h = length * kPrime64_1;
    // Mixes the lanes in pairs, each with 16 secret bytes starting at offset 11.
    for (std::size_t i = 0; i < 4; ++i)
        h += mul128_fold64(lanes.acc[2 * i] ^ le64(kSecret + kMergeSecret + 16 * i),
                           lanes.acc[2 * i + 1] ^ le64(kSecret + kMergeSecret + 16 * i + 8));
    h ^= h >> 37;
    h *= 0x165667919E3779F9ULL;
    return h ^ (h >> 32);
}

}  // namespace tarvenix::chain::detail::xxh3
