/*
 * Builds BIP158 basic block filters and the hashes that chain them together. The scripts of a
 * block are gathered without duplicates, hashed with SipHash under a key taken from the block
 * hash, scaled to a range that grows with their number, sorted, and written as Golomb-Rice coded
 * differences. A filter's hash is then combined with the previous header to give the next one.
 */
#include "bridge/filters.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "bitcoin/hash.hpp"
#include "bridge/codec.hpp"

namespace tarvenix::bridge {

namespace {

// The number of low bits of each difference that are written as they are; the rest goes into the
// unary part.
constexpr unsigned kP = 19;
constexpr std::uint64_t kM = 784'931;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

class BitWriter {
public:
    void bit(bool b) {
        // A byte is opened only when a bit needs it, and it starts at zero, so an unfinished last
        // byte is padded with zero bits.
        if (used_ == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
        used_ = (used_ + 1) % 8;
    }
    void bits(std::uint64_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit(((value >> i) & 1) != 0);
    }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
    unsigned used_ = 0;
};

std::uint64_t read_le64(const std::uint8_t* p) {
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
    return x;
}

}  // namespace

std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, ByteSpan data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) s.compress(read_le64(data.data() + i));
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below. A 10-byte input is one full word, then two bytes with 0x0a on top.
    std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
    for (std::size_t j = 0; i + j < data.size(); ++j) last |= static_cast<std::uint64_t>(data[i + j]) << (8 * j);
    s.compress(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Bytes basic_filter(const bitcoin::Block& block, std::span<const bitcoin::Script> spent) {
    std::set<Bytes> elements;
    // The set drops repeated scripts, so the count written later is of distinct ones.
    const auto take = [&elements](const bitcoin::Script& s) {
        if (!s.empty() && s[0] != bitcoin::OP_RETURN) elements.insert(s.bytes());
    };
    for (const auto& tx : block.txdata)
        for (const auto& out : tx.outputs) take(out.script_pubkey);
    for (const auto& s : spent) take(s);

    const bitcoin::uint256 hash = block.hash();
    const std::uint64_t k0 = read_le64(hash.data());
    const std::uint64_t k1 = read_le64(hash.data() + 8);
    const std::uint64_t n = elements.size();
    std::vector<std::uint64_t> values;
    for (const auto& e : elements) {
        // The high half of the 128-bit product maps the hash evenly onto 0 to n * kM - 1 without a
        // division; a 64-bit product would lose that half.
        const unsigned __int128 product =
            static_cast<unsigned __int128>(siphash_2_4(k0, k1, e)) * static_cast<unsigned __int128>(n * kM);
        values.push_back(static_cast<std::uint64_t>(product >> 64));
    }
    // Sorting keeps every difference below from being negative.
    std::sort(values.begin(), values.end());

    Bytes out;
    put_compact_size(out, n);
    BitWriter w;
    std::uint64_t previous = 0;
    for (const std::uint64_t v : values) {
        const std::uint64_t delta = v - previous;
        previous = v;
        // A difference of 1,000,000 has quotient 1 and remainder 475,712, so it becomes the bits 1
        // and 0, then the remainder in 19 bits.
        for (std::uint64_t q = delta >> kP; q > 0; --q) w.bit(true);
        w.bit(false);
        w.bits(delta, kP);
    }
    const Bytes coded = w.take();
    out.insert(out.end(), coded.begin(), coded.end());
    return out;
}

bitcoin::uint256 filter_hash(ByteSpan filter) { return bitcoin::sha256d(filter); }

bitcoin::uint256 filter_header(ByteSpan filter, const bitcoin::uint256& previous) {
    const bitcoin::uint256 h = filter_hash(filter);
    Bytes both(h.bytes.begin(), h.bytes.end());
    both.insert(both.end(), previous.bytes.begin(), previous.bytes.end());
    return bitcoin::sha256d(both);
}

}  // namespace tarvenix::bridge
